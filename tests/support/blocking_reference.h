#pragma once

// The serving of a connection as a reader that waits on a blocking socket for
// every message and acts on it when it is whole, each call run to completion
// before reading on: the reference that the serving path is compared with.
// Also the service both serve and the replies as both are compared.
//
// The reference tells, for every reply and for the close, how much of the
// stream it had read when it acted (its decoder reads no byte it does not
// need), so a test can ask the path under test to have done the same once it
// has been given exactly that much.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fnrt/base/error.h"
#include "fnrt/base/record.h"
#include "fnrt/invocation/messages.h"
#include "fnrt/rpc/call_headers.h"
#include "fnrt/valuestream/decoder.h"
#include "fnrt/valuestream/name_registry.h"
#include "fnrt/valuestream/stream_io.h"
#include "fnrt/valuestream/type_registry.h"

namespace test_support {

using Bytes = std::vector<std::uint8_t>;

// The service both serve: Ping, and an Invoke whose reply shows what was
// decoded (the request id, a colon, the payload).
struct EchoingFunction {
  fnrt::base::Error Ping(const fnrt::messages::PingRequest&, fnrt::messages::PingResponse&) const {
    return fnrt::base::Error();
  }
  fnrt::base::Error Invoke(const fnrt::messages::InvokeRequest& request,
                           fnrt::messages::InvokeResponse& reply) const {
    const std::string_view payload(reinterpret_cast<const char*>(request.Payload.data()),
                                   request.Payload.size());
    const std::string text = request.RequestId + ":" + std::string(payload);
    reply.Payload.assign(text.begin(), text.end());
    return fnrt::base::Error();
  }
};
FN_RECORD_DESCRIPTION(EchoingFunction, "Function", "test_support")

// One reply as decoded: its header, and its body told by the header.
struct SeenReply {
  std::uint64_t seq = 0;
  std::string method;
  std::string error;
  std::string body;  // an Invoke's payload; empty otherwise
  auto tie() const { return std::tie(seq, method, error, body); }
  bool operator==(const SeenReply& o) const { return tie() == o.tie(); }
  bool operator<(const SeenReply& o) const { return tie() < o.tie(); }
};
inline std::ostream& operator<<(std::ostream& out, const SeenReply& r) {
  return out << "{seq " << r.seq << " " << r.method << " error \"" << r.error << "\" body \"" << r.body
             << "\"}";
}

// Reads one reply through `decoder`: the header, then the body as the
// header's method (or the error) says.
inline fnrt::base::Error ReadReply(fnrt::valuestream::StreamDecoder& decoder, SeenReply& seen) {
  fnrt::rpc::Response header;
  if (fnrt::base::Error error = decoder.ReadValue(header)) return error;
  seen = SeenReply{header.Seq, header.ServiceMethod, header.Error, ""};
  if (!header.Error.empty() || header.ServiceMethod != "Function.Invoke") return decoder.DiscardValue();
  fnrt::messages::InvokeResponse body;
  fnrt::base::Error error = decoder.ReadValue(body);
  seen.body.assign(body.Payload.begin(), body.Payload.end());
  return error;
}

// What the reference did, and how much it had read then.
struct ReferenceEvent {
  std::size_t read = 0;    // bytes of the stream read when it acted
  bool after_end = false;  // it acted only once the stream had ended
  bool closed = false;     // the connection closed; otherwise a reply
  SeenReply reply;
};

namespace internal {

// The blocking socket, counted. When the stream does not end, the reference
// would wait for ever after its last byte: the read stops there instead.
class CountingSocket final : public fnrt::valuestream::ByteSource {
 public:
  CountingSocket(int fd, std::size_t total, bool ends) : fd_(fd), total_(total), ends_(ends) {}
  fnrt::base::Error Read(std::span<std::uint8_t> into, std::size_t& got) override {
    got = 0;
    if (read_ == total_ && !ends_) {
      stopped_ = true;
      return fnrt::base::Error::Text("waits for ever");
    }
    ssize_t n;
    do {
      n = ::recv(fd_, into.data(), into.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fnrt::base::Error::Text("reference: recv failed");
    if (n == 0) {
      ended_ = true;
      return fnrt::base::EndOfStream();
    }
    got = static_cast<std::size_t>(n);
    read_ += got;
    return fnrt::base::Error();
  }
  std::size_t read() const { return read_; }
  bool ended() const { return ended_; }
  bool stopped() const { return stopped_; }

 private:
  const int fd_;
  const std::size_t total_;
  const bool ends_;
  std::size_t read_ = 0;
  bool ended_ = false;
  bool stopped_ = false;
};

}  // namespace internal

// Serves `stream` (followed by the end of the peer's sending side when
// `ends`) as the blocking reader would, and returns what it did, in order.
inline std::vector<ReferenceEvent> RunBlockingReference(std::span<const std::uint8_t> stream, bool ends) {
  std::vector<ReferenceEvent> events;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return events;
  // The far end writes from a buffer as large as the stream, so the writing
  // never waits for the reading.
  int size = static_cast<int>(stream.size()) * 2 + 4096;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  for (std::size_t sent = 0; sent < stream.size();) {
    const ssize_t n = ::send(fds[1], stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  if (ends) ::shutdown(fds[1], SHUT_WR);

  internal::CountingSocket socket(fds[0], stream.size(), ends);
  fnrt::valuestream::TypeRegistry types;
  fnrt::valuestream::NameRegistry names;
  fnrt::valuestream::StreamDecoder decoder(socket, types, names);
  const EchoingFunction function;
  auto act = [&](bool closed, SeenReply reply) {
    events.push_back(ReferenceEvent{socket.read(), socket.ended(), closed, std::move(reply)});
  };
  for (;;) {
    fnrt::rpc::Request header;
    fnrt::base::Error error = decoder.ReadValue(header);
    if (socket.stopped()) break;
    if (error) {
      act(true, {});
      break;
    }
    const std::string& name = header.ServiceMethod;
    const std::size_t dot = name.rfind('.');
    std::string failure;
    if (dot == std::string::npos) {
      failure = "rpc: service/method request ill-formed: ";
    } else if (name.substr(0, dot) != "Function") {
      failure = "rpc: can't find service ";
    } else if (name.substr(dot + 1) != "Ping" && name.substr(dot + 1) != "Invoke") {
      failure = "rpc: can't find method ";
    }
    SeenReply reply{header.Seq, name, "", ""};
    if (!failure.empty()) {
      (void)decoder.DiscardValue();
      if (socket.stopped()) break;
      reply.error = failure + name;
    } else if (name.substr(dot + 1) == "Ping") {
      fnrt::messages::PingRequest argument;
      fnrt::messages::PingResponse result;
      error = decoder.ReadValue(argument);
      if (socket.stopped()) break;
      if (error)
        reply.error = error.message();
      else
        (void)function.Ping(argument, result);
    } else {
      fnrt::messages::InvokeRequest argument;
      fnrt::messages::InvokeResponse result;
      error = decoder.ReadValue(argument);
      if (socket.stopped()) break;
      if (error) {
        reply.error = error.message();
      } else {
        (void)function.Invoke(argument, result);
        reply.body.assign(result.Payload.begin(), result.Payload.end());
      }
    }
    act(false, std::move(reply));
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return events;
}

}  // namespace test_support
