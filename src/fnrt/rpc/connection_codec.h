#pragma once

// Everything one connection reads and writes through: the socket, the value
// stream decoder over a read buffer, the encoder over a write buffer, and the
// send lock that keeps the bytes of two replies apart.
//
// The codec is shared by the serving of the connection and by every call
// still running on it (std::shared_ptr); it, and the socket's descriptor, are
// released when the last of them lets go. Close may come from any of them.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fnrt/base/error.h"
#include "fnrt/rpc/call_headers.h"
#include "fnrt/rpc/io/output_poller.h"
#include "fnrt/rpc/io/socket_buffers.h"
#include "fnrt/rpc/io/socket_connection.h"
#include "fnrt/rpc/log_sink.h"
#include "fnrt/valuestream/decoder.h"
#include "fnrt/valuestream/encoder.h"
#include "fnrt/valuestream/name_registry.h"
#include "fnrt/valuestream/type_registry.h"

namespace fnrt::rpc {

// The start of the log line written when a reply's header or body could not
// be encoded; the error's text follows after one space.
inline constexpr std::string_view kHeaderEncodingFailure = "rpc: cannot encode response header:";
inline constexpr std::string_view kBodyEncodingFailure = "rpc: cannot encode response body:";

class ConnectionCodec {
 public:
  // Adopts `fd`, a connected stream socket, whose replies `poller` sends when
  // the socket cannot take them at once. The registries and the poller must
  // outlive the codec.
  // `on_end`, when given, is called once everything the codec held has been
  // freed, with the bytes the peer sent.
  using EndHook = void (*)(std::uint64_t bytes_received);
  ConnectionCodec(int fd, valuestream::TypeRegistry& types, const valuestream::NameRegistry& names,
                  OutputPoller& poller, EndHook on_end = nullptr);
  ~ConnectionCodec();
  ConnectionCodec(const ConnectionCodec&) = delete;
  ConnectionCodec& operator=(const ConnectionCodec&) = delete;

  // Reading is done by one thread at a time (the connection's reader).

  // Decodes the next value into `header`, which the caller has emptied.
  Error ReadRequestHeader(Request& header) { return decoder_.ReadValue(header); }
  // Decodes the next value into the fresh argument record `body`.
  template <class T>
  Error ReadRequestBody(T& body) {
    return decoder_.ReadValue(body);
  }
  // Reads the next value and drops it.
  Error DiscardRequestBody() { return decoder_.DiscardValue(); }
  // Reads, ahead of the next of the three reads above, the definitions in
  // front of its value that have arrived; true when that read will not wait
  // on the socket (StreamDecoder::ReadAhead).
  bool ReadAhead() { return decoder_.ReadAhead(); }

  // Writes one reply under the send lock: the Response header for `request`
  // with `error` as its Error, then `body`, or the empty record when `error`
  // is not empty, then one flush. When the header or the body cannot be
  // encoded, what was buffered is flushed and, only if that flush works, the
  // failure is logged to `log` and the connection closed. A reply that cannot
  // be sent is dropped without a word (the write buffer keeps the error, so
  // later replies are dropped too).
  template <class Body>
  void WriteResponse(const Request& request, std::string_view error, const Body& body, LogSink& log);
  // The same for a header and an error text the caller is done with: their
  // strings are moved into the reply rather than copied, which matters when
  // a peer sent a long ServiceMethod.
  template <class Body>
  void WriteResponse(Request&& request, std::string&& error, const Body& body, LogSink& log);

  // Closes the connection the first time; later calls succeed and do nothing.
  Error Close() { return connection_->Close(); }
  bool closed() const { return connection_->closed(); }

  // Gives back the read storage a large call left, for a connection going
  // idle (parked): what it keeps while calls come in turn is let go then.
  void ReleaseIdleStorage() {
    read_buffer_.ShrinkWhenEmpty();
    decoder_.ReleaseLargeStorage();
  }

  SocketConnection& connection() { return *connection_; }
  // What the decoder reads from; the reader gathers bytes in it between calls.
  SocketReadBuffer& read_buffer() { return read_buffer_; }

 private:
  template <class Body>
  Error WriteBody(std::string_view error, const Body& body) {
    if (!error.empty()) return encoder_.WriteValue(kEmptyRecord);
    return encoder_.WriteValue(body);
  }
  template <class Body>
  void WriteFilledResponse(const Body& body, LogSink& log);                 // needs send_mu_
  void FailReply(std::string_view what, const Error& error, LogSink& log);  // needs send_mu_
  void ReleaseLongHeader();                                                 // needs send_mu_

  static constexpr EmptyRecord kEmptyRecord{};

  // Declared first, so destroyed last: calls the hook after the rest is gone.
  struct EndNotice {
    EndHook hook = nullptr;
    std::uint64_t bytes_received = 0;
    ~EndNotice() {
      if (hook != nullptr) hook(bytes_received);
    }
  };
  EndNotice end_notice_;
  std::shared_ptr<SocketConnection> connection_;
  SocketReadBuffer read_buffer_;
  SocketWriteBuffer write_buffer_;
  valuestream::StreamDecoder decoder_;

  std::mutex send_mu_;  // guards the three below, for the whole of one reply
  valuestream::StreamEncoder encoder_;
  Response reply_header_;  // refilled for every reply; keeps a small capacity
};

template <class Body>
void ConnectionCodec::WriteResponse(const Request& request, std::string_view error, const Body& body,
                                    LogSink& log) {
  std::lock_guard lock(send_mu_);
  reply_header_.ServiceMethod.assign(request.ServiceMethod);
  reply_header_.Seq = request.Seq;
  reply_header_.Error.assign(error);
  WriteFilledResponse(body, log);
}

template <class Body>
void ConnectionCodec::WriteResponse(Request&& request, std::string&& error, const Body& body, LogSink& log) {
  std::lock_guard lock(send_mu_);
  reply_header_.ServiceMethod.swap(request.ServiceMethod);
  reply_header_.Seq = request.Seq;
  reply_header_.Error.swap(error);
  WriteFilledResponse(body, log);
}

template <class Body>
void ConnectionCodec::WriteFilledResponse(const Body& body, LogSink& log) {
  if (Error failure = encoder_.WriteValue(reply_header_)) {
    FailReply(kHeaderEncodingFailure, failure, log);
  } else if (Error failure = WriteBody(reply_header_.Error, body)) {
    FailReply(kBodyEncodingFailure, failure, log);
  } else {
    (void)write_buffer_.Flush();
  }
  ReleaseLongHeader();
}

}  // namespace fnrt::rpc
