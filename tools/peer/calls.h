#pragma once

// The bytes of the two calls as a conforming peer sends them, and the bytes
// a conforming function answers with, built once by hand.
//
// The peer numbers its own types Request 65, PingRequest 66, InvokeRequest 67
// and InvokeRequest_Timestamp 68; each definition goes out once per
// connection, ahead of the first value of its type.

#include <cstdint>
#include <string>
#include <string_view>

#include "peer/wire.h"

namespace peer {

inline constexpr std::string_view kInvokeMethod = "Function.Invoke";
inline constexpr std::string_view kPingMethod = "Function.Ping";
inline constexpr std::string_view kHelloPayload = "\"Hello World\"";

// What one Invoke carries.
struct InvokeArguments {
  std::string payload;
  std::string request_id;
  std::string trace_id;
  std::int64_t deadline_seconds = 0;
  std::int64_t deadline_nanos = 0;
  std::string function_arn;
  std::string client_context;
};

// Which definitions a connection has already carried, in one direction.
struct PeerStreamState {
  bool header_defined = false;
  bool ping_defined = false;
  bool invoke_defined = false;
};

class PeerCalls {
 public:
  explicit PeerCalls(const InvokeArguments& invoke);

  // Appends one complete call (definitions still due on this connection, the
  // header with `seq`, the argument) to `out`.
  void AppendInvoke(Bytes& out, std::uint64_t seq, PeerStreamState& state) const;
  void AppendPing(Bytes& out, std::uint64_t seq, PeerStreamState& state) const;

  // The body of the InvokeRequest's message, in bytes: what the message
  // limit (kMaxMessageBody) applies to.
  std::size_t invoke_body_bytes() const { return invoke_body_bytes_; }

 private:
  void AppendHeader(Bytes& out, std::string_view method, std::uint64_t seq, PeerStreamState& state) const;

  Bytes header_definition_;   // message
  Bytes ping_definition_;     // message
  Bytes invoke_definitions_;  // two messages: InvokeRequest, then its timestamp
  Bytes ping_value_;          // message
  Bytes invoke_value_;        // message
  std::size_t invoke_body_bytes_ = 0;
};

// The TypeIds a function gives its reply types. They are handed out
// process-wide in the order the types are first sent, so they depend on
// whether the process answered Invoke or Ping first.
struct ReplyTypeIds {
  TypeId response = 65;
  TypeId invoke_response = 66;
  TypeId error = 67;
  TypeId frame = 68;
  TypeId stack_trace = 69;
  TypeId ping_response = 70;

  static ReplyTypeIds InvokeFirst() { return {}; }
  static ReplyTypeIds PingFirst() { return {65, 67, 68, 69, 70, 66}; }
};

// Messages of the replies of a conforming function.
Bytes ResponseDefinition(const ReplyTypeIds& ids);
// InvokeResponse, InvokeResponse_Error, the StackTrace list, the frame.
Bytes InvokeResponseDefinitions(const ReplyTypeIds& ids);
Bytes PingResponseDefinition(const ReplyTypeIds& ids);
// The header value of a successful reply.
void AppendResponseHeader(Bytes& out, const ReplyTypeIds& ids, std::string_view method, std::uint64_t seq);
// The InvokeResponse value carrying the greeting.
Bytes HelloReplyValue(const ReplyTypeIds& ids);
Bytes PingReplyValue(const ReplyTypeIds& ids);

}  // namespace peer
