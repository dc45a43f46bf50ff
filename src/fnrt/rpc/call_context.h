#pragma once

// What a method entry of the ServiceRegistry is given to perform one call:
// the connection's codec, the call's header, and the means to let another
// worker go on reading the connection while this call runs.

#include <string_view>

#include "fnrt/base/error.h"
#include "fnrt/rpc/call_headers.h"
#include "fnrt/rpc/connection_codec.h"
#include "fnrt/rpc/log_sink.h"
#include "fnrt/rpc/threads/reading_monitor.h"

namespace fnrt::rpc {

class CallContext {
 public:
  // `reading` is the reading of `codec`'s connection, done by the worker that
  // performs this call until the call is released.
  CallContext(ConnectionCodec& codec, const Request& header, LogSink& log, MonitoredReading& reading)
      : codec_(codec), header_(header), log_(log), reading_(reading) {}

  const Request& header() const { return header_; }

  template <class Arg>
  Error ReadArgument(Arg& argument) {
    return codec_.ReadRequestBody(argument);
  }

  // Lets the reading of the connection go to another worker should this call
  // run long, so that later calls are read, and run, while it is still
  // running. Once only, after the argument has been read.
  void ReleaseReading() {
    released_ = true;
    reading_.CallStarted();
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
  MonitoredReading& reading_;
  bool released_ = false;
};

}  // namespace fnrt::rpc
