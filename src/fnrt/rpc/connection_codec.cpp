#include "fnrt/rpc/connection_codec.h"

#include <string>

namespace fnrt::rpc {

ConnectionCodec::ConnectionCodec(int fd, valuestream::TypeRegistry& types,
                                 const valuestream::NameRegistry& names, OutputPoller& poller, EndHook on_end)
    : end_notice_{on_end},
      connection_(SocketConnection::Adopt(fd, poller)),
      read_buffer_(connection_),
      write_buffer_(connection_),
      decoder_(read_buffer_, types, names),
      encoder_(write_buffer_, types, names) {}

ConnectionCodec::~ConnectionCodec() { end_notice_.bytes_received = decoder_.bytes_received(); }

void ConnectionCodec::ReleaseLongHeader() {
  // The common headers fit in this; a long one is not kept for the
  // connection's life.
  constexpr std::size_t kKeep = 256;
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
