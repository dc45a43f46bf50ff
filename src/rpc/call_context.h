#pragma once

// What a method entry of the ServiceRegistry is given to perform one call:
// the connection's codec, the call's header, and the means to let another
// worker go on reading the connection while this call runs.

#include <memory>
#include <string_view>

#include "invocation/error.h"
#include "rpc/call_headers.h"
#include "rpc/connection_codec.h"
#include "rpc/log_sink.h"
#include "rpc/worker_pool.h"

namespace rpc {

class CallContext {
 public:
  // `reader` is the job that reads `codec`'s connection; it is handed to
  // `pool` once the call's argument has been read.
  CallContext(ConnectionCodec& codec, const Request& header, LogSink& log, WorkerPool& pool,
              const std::shared_ptr<PoolJob>& reader)
      : codec_(codec), header_(header), log_(log), pool_(pool), reader_(reader) {}

  const Request& header() const { return header_; }

  template <class Arg>
  Error ReadArgument(Arg& argument) {
    return codec_.ReadRequestBody(argument);
  }

  // Hands the reading of the connection to another worker, so that later
  // calls are read, and run, while this one is still running. Once only,
  // after the argument has been read.
  void ReleaseReading() {
    released_ = true;
    pool_.Submit(reader_);
  }
  bool released_reading() const { return released_; }

  // The reply of a method: its reply record, or the error reply when the
  // returned error has a text.
  template <class ReplyRecord>
  void SendReply(const Error& result, const ReplyRecord& reply) {
    codec_.WriteResponse(header_, result.message(), reply, log_);
  }
  // An error reply with `text`.
  void SendErrorReply(std::string_view text) { codec_.WriteResponse(header_, text, EmptyRecord{}, log_); }

 private:
  ConnectionCodec& codec_;
  const Request& header_;
  LogSink& log_;
  WorkerPool& pool_;
  const std::shared_ptr<PoolJob>& reader_;
  bool released_ = false;
};

}  // namespace rpc
