/*
 * Call and reply messages are encoded by hand here: each body is written first and then framed by
 * AppendMessage. The PeerCalls constructor encodes the definitions and both argument values once,
 * so AppendInvoke and AppendPing copy finished bytes and encode only the header with its sequence
 * number. The caller's PeerStreamState decides whether definitions go ahead of a value, so each
 * connection needs its own state. The reply functions keep no such state: their caller must put
 * the definitions ahead of the values.
 */
#include "peer/calls.h"

namespace peer {
namespace {

constexpr TypeId kRequestId = 65;
constexpr TypeId kPingRequestId = 66;
constexpr TypeId kInvokeRequestId = 67;
constexpr TypeId kTimestampId = 68;

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Definitions go out once per connection: the first time, `defined` is set.
void AppendDefinitionsOnce(Bytes& out, const Bytes& definitions, bool& defined) {
  // The flag records that the bytes were appended, not that they were sent. If `out` is dropped
  // unsent, the state must be dropped too, or later values go out undefined.
  if (defined) return;
  Append(out, definitions);
  defined = true;
}

Bytes Message(const Bytes& body) {
  Bytes out;
  AppendMessage(out, body);
  return out;
}

Bytes EmptyRecordValue(TypeId id) {
  Bytes body;
  AppendInt(body, id);
  // A zero delta ends the record, so a record with no fields is this one byte after its TypeId.
  body.push_back(0);
  return Message(body);
}

// One header message, a Request or a Response of a call that succeeded:
// ServiceMethod, then Seq unless it is zero (a zero field is left out).
void AppendHeaderValue(Bytes& out, TypeId header_id, std::string_view method, std::uint64_t seq) {
  Bytes body;
  AppendInt(body, header_id);
  RecordWriter record(body);
  record.Field(0);
  AppendCounted(body, method);
  if (seq != 0) {
    record.Field(1);
    AppendUint(body, seq);
  }
  record.End();
  AppendMessage(out, body);
}

}  // namespace

PeerCalls::PeerCalls(const InvokeArguments& invoke) {
  header_definition_ =
      Message(StructDefinitionBody(kRequestId, "Request", {{"ServiceMethod", kStringId}, {"Seq", kUintId}}));
  ping_definition_ = Message(StructDefinitionBody(kPingRequestId, "PingRequest", {}));
  // A field's place in this list is its number in the value built below: Payload is 0, Deadline 3,
  // ClientContext 7. Moving an entry means renumbering there.
  invoke_definitions_ = Message(StructDefinitionBody(kInvokeRequestId, "InvokeRequest",
                                                     {{"Payload", kBytesId},
                                                      {"RequestId", kStringId},
                                                      {"XAmznTraceId", kStringId},
                                                      {"Deadline", kTimestampId},
                                                      {"InvokedFunctionArn", kStringId},
                                                      {"CognitoIdentityId", kStringId},
                                                      {"CognitoIdentityPoolId", kStringId},
                                                      {"ClientContext", kBytesId}}));
  const Bytes timestamp = Message(StructDefinitionBody(kTimestampId, "InvokeRequest_Timestamp",
                                                       {{"Seconds", kIntId}, {"Nanos", kIntId}}));
  // Both definitions share one buffer, so a single flag covers them and neither can go out alone.
  Append(invoke_definitions_, timestamp);
  ping_value_ = EmptyRecordValue(kPingRequestId);

  Bytes body;
  AppendInt(body, kInvokeRequestId);
  RecordWriter record(body);
  // Fields are written as steps from the previous number, so calls must come in ascending order.
  // With an empty trace_id, fields 0, 1 and 3 are written as deltas 1, 1 and 2.
  const auto text_field = [&](int number, std::string_view text) {
    if (text.empty()) return;
    record.Field(number);
    AppendCounted(body, text);
  };
  text_field(0, invoke.payload);
  text_field(1, invoke.request_id);
  text_field(2, invoke.trace_id);
  record.Field(3);  // the deadline is held by value and always present
  // The nested record numbers its fields afresh but writes to the same body, so it must end before
  // the outer record goes on.
  RecordWriter deadline(body);
  if (invoke.deadline_seconds != 0) {
    deadline.Field(0);
    AppendInt(body, invoke.deadline_seconds);
  }
  if (invoke.deadline_nanos != 0) {
    deadline.Field(1);
    AppendInt(body, invoke.deadline_nanos);
  }
  deadline.End();
  text_field(4, invoke.function_arn);
  text_field(7, invoke.client_context);
  record.End();
  // Taken before framing, so it counts the TypeId and the record but nothing that Message adds.
  invoke_body_bytes_ = body.size();
  invoke_value_ = Message(body);
}

void PeerCalls::AppendHeader(Bytes& out, std::string_view method, std::uint64_t seq,
                             PeerStreamState& state) const {
  AppendDefinitionsOnce(out, header_definition_, state.header_defined);
  AppendHeaderValue(out, kRequestId, method, seq);
}

void PeerCalls::AppendInvoke(Bytes& out, std::uint64_t seq, PeerStreamState& state) const {
  // The first Invoke on a connection appends five messages: header definition, header, two
  // argument definitions, argument. Later ones append two.
  AppendHeader(out, kInvokeMethod, seq, state);
  AppendDefinitionsOnce(out, invoke_definitions_, state.invoke_defined);
  Append(out, invoke_value_);
}

void PeerCalls::AppendPing(Bytes& out, std::uint64_t seq, PeerStreamState& state) const {
  AppendHeader(out, kPingMethod, seq, state);
  AppendDefinitionsOnce(out, ping_definition_, state.ping_defined);
  Append(out, ping_value_);
}

Bytes ResponseDefinition(const ReplyTypeIds& ids) {
  return Message(StructDefinitionBody(
      ids.response, "Response", {{"ServiceMethod", kStringId}, {"Seq", kUintId}, {"Error", kStringId}}));
}

Bytes InvokeResponseDefinitions(const ReplyTypeIds& ids) {
  Bytes out = Message(StructDefinitionBody(ids.invoke_response, "InvokeResponse",
                                           {{"Payload", kBytesId}, {"Error", ids.error}}));
  // The definitions refer to one another by id, before the id is defined. With InvokeFirst the
  // order is 66, 67, 69, 68, so it is not ascending.
  const Bytes parts[] = {
      Message(StructDefinitionBody(ids.error, "InvokeResponse_Error",
                                   {{"Message", kStringId},
                                    {"Type", kStringId},
                                    {"StackTrace", ids.stack_trace},
                                    {"ShouldExit", kBoolId}})),
      Message(SliceDefinitionBody(ids.stack_trace, "[]*messages.InvokeResponse_Error_StackFrame", ids.frame)),
      Message(
          StructDefinitionBody(ids.frame, "", {{"Path", kStringId}, {"Line", kIntId}, {"Label", kStringId}})),
  };
  for (const Bytes& part : parts) Append(out, part);
  return out;
}

Bytes PingResponseDefinition(const ReplyTypeIds& ids) {
  return Message(StructDefinitionBody(ids.ping_response, "PingResponse", {}));
}

void AppendResponseHeader(Bytes& out, const ReplyTypeIds& ids, std::string_view method, std::uint64_t seq) {
  AppendHeaderValue(out, ids.response, method, seq);
}

Bytes HelloReplyValue(const ReplyTypeIds& ids) {
  Bytes body;
  AppendInt(body, ids.invoke_response);
  RecordWriter record(body);
  // Field 1, Error, is left out, which marks the reply as a success.
  record.Field(0);
  AppendCounted(body, kHelloPayload);
  record.End();
  return Message(body);
}

Bytes PingReplyValue(const ReplyTypeIds& ids) { return EmptyRecordValue(ids.ping_response); }

}  // namespace peer
