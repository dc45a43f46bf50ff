/*
 * Turns finished calls into reply bytes on one connection and manages the storage that takes. Each
 * public writer fills the shared reply_header_ under the send lock, then passes through
 * WriteFilledResponse, which encodes header and body back to back, so replies from different
 * threads cannot interleave. Encoding failures end in FailReply.
 */
#include "fnrt/rpc/internal/connection_codec.h"

#include <string>

namespace fnrt::rpc {

ConnectionCodec::ConnectionCodec(int fd, valuestream::TypeRegistry& types,
                                 const valuestream::NameRegistry& names, EndHook on_end)
    : end_notice_{on_end},
      connection_(std::make_shared<SocketConnection>(fd)),
      read_buffer_(connection_),
      decoder_(read_buffer_, types, names, valuestream::StreamDecoder::ReadMode::kArrivedOnly),
      write_buffer_(connection_),
      encoder_(write_buffer_, types, names) {}

// The count is copied while decoder_ still exists; end_notice_ hands it to the hook after decoder_
// is destroyed.
ConnectionCodec::~ConnectionCodec() { end_notice_.bytes_received = decoder_.bytes_received(); }

void ConnectionCodec::WriteResponseLocked(const Request& request, std::string_view error,
                                          const valuestream::TypeInfo& type, const void* body, LogSink& log,
                                          bool flush) {
  reply_header_.ServiceMethod.assign(request.ServiceMethod);
  reply_header_.Seq = request.Seq;
  reply_header_.Error.assign(error);
  WriteFilledResponse(type, body, log, flush);
}

void ConnectionCodec::WriteErrorResponse(Request&& request, std::string&& error, LogSink& log) {
  base::MutexLock lock(send_mu_);
  // The swap leaves the previous reply's strings in the caller's request and error, so their
  // contents must not be used afterwards.
  reply_header_.ServiceMethod.swap(request.ServiceMethod);
  reply_header_.Seq = request.Seq;
  reply_header_.Error.swap(error);
  WriteFilledResponse(valuestream::TypeOf<EmptyRecord>(), &kEmptyRecord, log, /*flush=*/false);
}

void ConnectionCodec::WriteFilledResponse(const valuestream::TypeInfo& type, const void* body, LogSink& log,
                                          bool flush) {
  // The body is tried only once the header is encoded. A non-empty Error selects the empty record,
  // so type and body are then ignored.
  if (Error failure = encoder_.WriteValue(reply_header_)) {
    FailReply(kHeaderEncodingFailure, failure, log);
  } else if (Error failure = reply_header_.Error.empty() ? encoder_.WriteValue(type, body)
                                                         : encoder_.WriteValue(kEmptyRecord)) {
    FailReply(kBodyEncodingFailure, failure, log);
  } else if (flush) {
    (void)write_buffer_.Flush();
  }
  ReleaseLongHeader();
}

void ConnectionCodec::FlushReplies() {
  base::MutexLock lock(send_mu_);
  (void)write_buffer_.Flush();
}

void ConnectionCodec::ReleaseIdleStorage() {
  decoder_.ReleaseIdleStorage();
  read_buffer_.Release();
  // Only the write side needs this lock; the decoder and read buffer belong to the reader, so the
  // caller must be the thread that reads.
  base::MutexLock lock(send_mu_);
  write_buffer_.Release();
}

void ConnectionCodec::ReleaseLongHeader() {
  // The common headers fit in this; a long one is not kept for the
  // connection's life.
  constexpr std::size_t kKeep = 256;
  // Swapping with a temporary frees the storage, which clear() would keep: a 300-byte name is let
  // go, while a capacity of 256 stays.
  if (reply_header_.ServiceMethod.capacity() > kKeep) std::string().swap(reply_header_.ServiceMethod);
  if (reply_header_.Error.capacity() > kKeep) std::string().swap(reply_header_.Error);
}

void ConnectionCodec::FailReply(std::string_view what, const Error& error, LogSink& log) {
  // A peer that has gone away fails this flush too: then neither a log line
  // nor a close, as for any reply that cannot be sent.
  if (write_buffer_.Flush()) return;
  std::string line(what);
  line += ' ';
  line += error.message();
  line += '\n';
  log.WriteLine(line);
  (void)Close();
}

}  // namespace fnrt::rpc
