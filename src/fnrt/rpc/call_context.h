#pragma once

// What a method entry of the ServiceRegistry is given to perform one call:
// the connection's decoder, the call's header, and where the reply goes.

#include <string_view>

#include "fnrt/base/error.h"
#include "fnrt/rpc/call_headers.h"
#include "fnrt/valuestream/decoder.h"
#include "fnrt/valuestream/type_info.h"

namespace fnrt::rpc {

using base::Error;

// The serving side of one call: where its reply is written, and the means
// to let the reading of its connection go on elsewhere while it runs.
class CallReplies {
 public:
  // Once only, after the argument has been read.
  virtual void ReleaseReading() = 0;
  // Writes the reply: the Response header with `error` as its Error, then
  // `body` of `type`, or the empty record when `error` is not empty.
  virtual void Send(const Request& header, std::string_view error, const valuestream::TypeInfo& type,
                    const void* body) = 0;
  // The argument has not arrived whole: the call is read again, from its
  // header, once it has; nothing is replied now.
  virtual void ArgumentNotArrived() = 0;

 protected:
  ~CallReplies() = default;
};

class CallContext {
 public:
  CallContext(valuestream::StreamDecoder& decoder, const Request& header, CallReplies& replies)
      : decoder_(decoder), header_(header), replies_(replies) {}

  const Request& header() const { return header_; }

  // The decoder's error, or kNotArrived when the argument has not arrived
  // whole (then the entry returns at once: NotArrived below).
  template <class Arg>
  Error ReadArgument(Arg& argument) {
    return decoder_.ReadValue(argument);
  }
  void NotArrived() { replies_.ArgumentNotArrived(); }

  // Lets the reading of the connection go to another thread should this call
  // run long, so that later calls are read, and run, while it is still
  // running. Once only, after the argument has been read.
  void ReleaseReading() { replies_.ReleaseReading(); }

  // The reply of a method: its reply record, or the error reply when the
  // returned error has a text.
  template <class ReplyRecord>
  void SendReply(const Error& result, const ReplyRecord& reply) {
    replies_.Send(header_, result.message(), valuestream::TypeOf<ReplyRecord>(), &reply);
  }
  // An error reply with `text`.
  void SendErrorReply(std::string_view text) {
    replies_.Send(header_, text, valuestream::TypeOf<EmptyRecord>(), &kEmpty);
  }

 private:
  static constexpr EmptyRecord kEmpty{};
  valuestream::StreamDecoder& decoder_;
  const Request& header_;
  CallReplies& replies_;
};

}  // namespace fnrt::rpc
