#pragma once

// Everything one connection reads and writes through: the socket, the value
// stream decoder over a read buffer, the encoder over a write buffer, and the
// send lock that keeps the bytes of two replies apart.
//
// Replies are written into the write buffer and leave when it is full or
// flushed: the serving thread flushes once after acting on everything a read
// brought (one write for the replies of that batch); a reply finished after
// its connection's reading moved on is flushed at once.

#include <memory>
#include <string>
#include <string_view>

#include "fnrt/base/error.h"
#include "fnrt/base/mutex.h"
#include "fnrt/rpc/call_headers.h"
#include "fnrt/rpc/internal/socket_buffers.h"
#include "fnrt/rpc/internal/socket_connection.h"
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
  // Adopts `fd`, a connected stream socket. The registries must outlive the
  // codec. `on_end`, when given, is called once everything the codec held
  // has been freed, with the bytes the peer sent.
  using EndHook = void (*)(std::uint64_t bytes_received);
  ConnectionCodec(int fd, valuestream::TypeRegistry& types, const valuestream::NameRegistry& names,
                  EndHook on_end = nullptr);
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
  // front of its value that have arrived; true when that read may be tried
  // (StreamDecoder::ReadAhead). The decoder never waits on the socket: a
  // read whose value needs bytes that have not arrived returns kNotArrived,
  // and is made again, whole, once ReadAhead says so.
  bool ReadAhead() { return decoder_.ReadAhead(); }

  // Writes one reply under the send lock: the Response header for `request`
  // with `error` as its Error, then `body`, or the empty record when `error`
  // is not empty; flushed when `flush`. When the header or the body cannot be
  // encoded, what was buffered is flushed and, only if that flush works, the
  // failure is logged to `log` and the connection closed. A reply that cannot
  // be sent is dropped without a word (the write buffer keeps the error, so
  // later replies are dropped too).
  void WriteResponse(const Request& request, std::string_view error, const valuestream::TypeInfo& type,
                     const void* body, LogSink& log, bool flush) FN_EXCLUDES(send_mu_) {
    base::MutexLock lock(send_mu_);
    WriteResponseLocked(request, error, type, body, log, flush);
  }
  // The same with send_lock() held by the caller.
  void WriteResponseLocked(const Request& request, std::string_view error, const valuestream::TypeInfo& type,
                           const void* body, LogSink& log, bool flush) FN_REQUIRES(send_mu_);
  // The same for a header and an error text the caller is done with: their
  // strings are moved into the reply rather than copied, which matters when
  // a peer sent a long ServiceMethod. Not flushed.
  void WriteErrorResponse(Request&& request, std::string&& error, LogSink& log) FN_EXCLUDES(send_mu_);
  // Sends what replies are buffered.
  void FlushReplies() FN_EXCLUDES(send_mu_);
  // Bytes of replies the socket has not taken yet.
  std::size_t queued_bytes() const { return connection_->queued_bytes(); }

  // Closes the connection the first time; later calls succeed and do nothing.
  Error Close() { return connection_->Close(); }
  bool closed() const { return connection_->closed(); }

  // Gives back the buffers and the message storage, for a connection going
  // idle (parked): what it keeps while calls come in turn is let go then.
  void ReleaseIdleStorage() FN_EXCLUDES(send_mu_);

  SocketConnection& connection() { return *connection_; }
  SocketReadBuffer& read_buffer() { return read_buffer_; }
  valuestream::StreamDecoder& decoder() { return decoder_; }
  // The send lock, for whoever must see the replies and the connection's
  // ownership change together.
  base::Mutex& send_lock() FN_RETURN_CAPABILITY(send_mu_) { return send_mu_; }

 private:
  void WriteFilledResponse(const valuestream::TypeInfo& type, const void* body, LogSink& log, bool flush)
      FN_REQUIRES(send_mu_);
  void FailReply(std::string_view what, const Error& error, LogSink& log) FN_REQUIRES(send_mu_);
  void ReleaseLongHeader() FN_REQUIRES(send_mu_);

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
  valuestream::StreamDecoder decoder_;

  base::Mutex send_mu_;  // guards the three below, for the whole of one reply
  SocketWriteBuffer write_buffer_ FN_GUARDED_BY(send_mu_);
  valuestream::SerialEncoder encoder_ FN_GUARDED_BY(send_mu_);
  Response reply_header_ FN_GUARDED_BY(send_mu_);  // refilled for every reply; keeps a small capacity
};

}  // namespace fnrt::rpc
