#include "fninvoke/function_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "fnrt/rpc/call_headers.h"

namespace fninvoke {

namespace {
// What a connection keeps of its send buffer between calls.
constexpr std::size_t kKeptSendBytes = 64 << 10;
}  // namespace

void WireDump::Print(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) std::fprintf(out_, "%s\n", line.c_str());
  // Flushed after each group of lines, so the dump keeps up with the traffic even if the process
  // ends abruptly.
  std::fflush(out_);
}

FunctionClient::FunctionClient(peer::Fd fd, std::chrono::milliseconds timeout, WireDump* wire)
    : fd_(std::move(fd)),
      timeout_(timeout),
      wire_(wire),
      encoder_(*this, types_, names_),
      decoder_(*this, types_, names_) {
  if (timeout.count() == 0) return;
  // The reply's limit runs from the send (see Read); a send that the
  // function does not take in has one of its own.
  timeval limit{};
  limit.tv_sec = timeout.count() / 1000;
  limit.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

Error FunctionClient::Ping() {
  fnrt::messages::PingRequest request;
  fnrt::messages::PingResponse reply;
  return Call("Function.Ping", request, reply);
}

Error FunctionClient::Invoke(const fnrt::messages::InvokeRequest& request,
                             fnrt::messages::InvokeResponse& reply) {
  return Call("Function.Invoke", request, reply);
}

// The caller picks seq here, and the counter that Call uses is left alone. Matching replies to
// calls is then the caller's task.
Error FunctionClient::SendPing(std::uint64_t seq) {
  return Send("Function.Ping", fnrt::messages::PingRequest{}, seq);
}

Error FunctionClient::SendInvoke(const fnrt::messages::InvokeRequest& request, std::uint64_t seq) {
  return Send("Function.Invoke", request, seq);
}

Error FunctionClient::ReadReplyHeader(fnrt::rpc::Response& header) { return decoder_.ReadValue(header); }

Error FunctionClient::ReadPingReply() {
  fnrt::messages::PingResponse reply;
  return decoder_.ReadValue(reply);
}

Error FunctionClient::ReadInvokeReply(fnrt::messages::InvokeResponse& reply) {
  return decoder_.ReadValue(reply);
}

Error FunctionClient::DiscardReply() { return decoder_.DiscardValue(); }

// Ends traffic both ways but keeps the descriptor open, so a thread blocked in Read wakes up and
// the number cannot be reused under it.
void FunctionClient::Shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

template <class Argument>
Error FunctionClient::Send(std::string_view method, const Argument& argument, std::uint64_t seq) {
  fnrt::rpc::Request header;
  header.ServiceMethod = std::string(method);
  header.Seq = seq;
  reply_due_ = std::chrono::steady_clock::now() + timeout_;
  out_.clear();
  if (Error error = encoder_.WriteValue(header)) return error;
  if (Error error = encoder_.WriteValue(argument)) return error;
  std::string write_error;
  if (!peer::WriteAll(fd_.get(), out_, write_error)) return Error::Text(write_error);
  if (wire_ != nullptr) wire_->Sent(out_);
  // A large call's storage is not kept for the small ones that follow.
  if (out_.capacity() > kKeptSendBytes) peer::Bytes().swap(out_);
  return Error();
}

template <class Argument, class Reply>
Error FunctionClient::Call(std::string_view method, const Argument& argument, Reply& reply) {
  const std::uint64_t seq = ++seq_;
  if (Error error = Send(method, argument, seq)) return error;
  fnrt::rpc::Response response;
  if (Error error = decoder_.ReadValue(response)) return error;
  // On a mismatch the reply's body is left unread, so the connection is out of step and should not
  // carry another call.
  if (response.Seq != seq || response.ServiceMethod != method) {
    return Error::Text("reply to " + response.ServiceMethod + " Seq " + std::to_string(response.Seq) +
                       " where " + std::string(method) + " Seq " + std::to_string(seq) + " was due");
  }
  // An error reply has a body too. It is read and dropped so that the next call starts at a
  // header.
  if (!response.Error.empty()) {
    (void)decoder_.DiscardValue();
    return Error::Text("error reply: " + response.Error);
  }
  return decoder_.ReadValue(reply);
}

Error FunctionClient::Write(std::span<const std::uint8_t> bytes) {
  // Only collects: nothing reaches the socket until Send has encoded both values.
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return Error();
}

Error FunctionClient::Read(std::span<std::uint8_t> into, std::size_t& got) {
  got = 0;
  for (;;) {
    if (timeout_.count() > 0) {
      // Waits no longer than the rest of the call's limit, however the
      // reply trickles in.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(reply_due_ - std::chrono::steady_clock::now());
      pollfd ready{fd_.get(), POLLIN, 0};
      const int polled = left.count() <= 0 ? 0 : ::poll(&ready, 1, static_cast<int>(left.count()));
      if (polled < 0 && errno == EINTR) continue;
      if (polled == 0) {
        return Error(fnrt::base::ErrorCode::kDeadlineExceeded,
                     "no reply within " + std::to_string(timeout_.count()) + " ms");
      }
    }
    const ssize_t n = ::recv(fd_.get(), into.data(), into.size(), 0);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      if (wire_ != nullptr) wire_->Received(into.first(got));
      return Error();
    }
    if (n == 0) return fnrt::base::EndOfStream();
    if (errno == EINTR) continue;
    return Error::Text(std::string("read: ") + std::strerror(errno));
  }
}

peer::Fd Connect(std::uint16_t port, std::string& error) { return peer::ConnectLoopback(port, error); }

}  // namespace fninvoke
