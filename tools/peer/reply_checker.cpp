#include "peer/reply_checker.h"

#include <algorithm>

#include "peer/definitions.h"

namespace peer {
namespace {

bool Same(std::span<const std::uint8_t> a, const Bytes& b) { return std::ranges::equal(a, b); }

// Reads a successful header value after its TypeId: ServiceMethod, then an
// optional Seq, then the end, and nothing after it. An error text in the
// header is reported in `why`.
bool ReadHeader(WireReader& in, std::string_view method, std::uint64_t& seq, std::string& why) {
  std::uint64_t delta = 0;
  std::string_view text;
  if (!in.ReadUint(delta) || delta != 1 || !in.ReadCounted(text)) {
    why = "reply header without ServiceMethod";
    return false;
  }
  if (text != method) {
    why = "reply header names " + Quoted(text) + ", not " + std::string(method);
    return false;
  }
  seq = 0;
  // A delta is the distance from the previous field number, and ServiceMethod was field 0: 1 is
  // Seq, 2 skips Seq and lands on Error, 0 ends the record. A Seq left out counts as zero.
  if (!in.ReadUint(delta)) {
    why = "reply header ends early";
    return false;
  }
  if (delta == 1) {
    if (!in.ReadUint(seq) || !in.ReadUint(delta)) {
      why = "reply header ends inside Seq";
      return false;
    }
  } else if (delta == 2) {
    delta = 1;  // straight to Error
  }
  // After Seq, or after the rewritten 2, a delta of 1 means that Error is present. Even an empty
  // error text fails the header.
  if (delta == 1) {
    std::string_view error;
    why = in.ReadCounted(error) ? "error reply: " + std::string(error) : "reply header with a broken Error";
    return false;
  }
  if (delta != 0 || !in.at_end()) {
    why = "reply header has unexpected bytes";
    return false;
  }
  return true;
}

// What an InvokeResponse body (after its TypeId) that is not the expected
// one holds: "error record" with its type and message when it carries one
// (field 1, after an optional Payload, field 0), else empty.
std::string ErrorRecordIn(std::span<const std::uint8_t> body) {
  WireReader in(body);
  std::uint64_t delta = 0;
  if (!in.ReadUint(delta)) return "";
  if (delta == 1) {
    std::string_view payload;
    if (!in.ReadCounted(payload) || !in.ReadUint(delta)) return "";
  } else if (delta == 2) {
    delta = 1;
  }
  if (delta != 1) return "";
  // The record's own fields: Message (0), then Type (1).
  std::string_view message, type;
  if (in.ReadUint(delta) && delta == 1 && in.ReadCounted(message) && in.ReadUint(delta) && delta == 1) {
    (void)in.ReadCounted(type);
  }
  return "error record: " + Quoted(type) + " " + Quoted(message);
}

}  // namespace

ReplyChecker::ReplyChecker(CallKind kind, ReplyExpectation expectation)
    : kind_(kind), expectation_(std::move(expectation)) {
  RecordWriter record(expected_body_);
  // An empty payload is a zero value, which the stream leaves out.
  if (kind_ == CallKind::kInvoke && !expectation_.text.empty()) {
    record.Field(0);
    AppendCounted(expected_body_, expectation_.text);
  }
  record.End();
  if (kind_ == CallKind::kPing) expectation_.kind = ReplyExpectation::Kind::kText;
}

ReplyChecker::Result ReplyChecker::CheckBody(std::span<const std::uint8_t> body, std::string& why) {
  using Kind = ReplyExpectation::Kind;
  // The common case first: the expected bytes, compared without parsing.
  if (expectation_.kind == Kind::kText && Same(body, expected_body_)) return Result::kReply;
  if (expectation_.kind == Kind::kSame && first_ != nullptr && Same(body, *first_)) return Result::kReply;
  if (std::string error = ErrorRecordIn(body); !error.empty()) {
    why = std::move(error);
    return Result::kWrongReply;
  }
  if (expectation_.kind == Kind::kOk) return Result::kReply;
  if (expectation_.kind == Kind::kSame) {
    const Bytes& first = expectation_.first->KeepFirst(body);
    if (first_ == nullptr) first_ = &first;
    if (Same(body, first)) return Result::kReply;
  }
  why = "reply differs: " + Hex(body);
  return Result::kWrongReply;
}

ReplyChecker::Result ReplyChecker::Next(std::span<const std::uint8_t> data, std::size_t& consumed,
                                        std::uint64_t& seq, std::string& why) {
  consumed = 0;
  for (;;) {
    const FrameResult frame = NextMessage(data.subspan(consumed));
    if (frame.status == Frame::kNeedMore) return Result::kNeedMore;
    if (frame.status == Frame::kMalformed) {
      why = "malformed message count";
      return Result::kMismatch;
    }
    WireReader in(frame.body);
    std::int64_t type_id = 0;
    if (!in.ReadInt(type_id)) {
      why = "message without a TypeId";
      return Result::kMismatch;
    }
    if (type_id < 0) {
      std::size_t used = 0;
      const Result result =
          CheckDefinition(data.subspan(consumed), frame, static_cast<TypeId>(-type_id), used, why);
      if (result != Result::kReply) return result;
      consumed += used;
      continue;
    }
    if (!have_header_) {
      if (response_id_ == 0 || type_id != response_id_) {
        why = "reply header of TypeId " + std::to_string(type_id) + " before its definition";
        return Result::kMismatch;
      }
      const std::string_view method = kind_ == CallKind::kInvoke ? kInvokeMethod : kPingMethod;
      if (!ReadHeader(in, method, header_seq_, why)) return Result::kMismatch;
      have_header_ = true;
      consumed += frame.total;
      continue;
    }
    if (body_id_ == 0 || type_id != body_id_) {
      why = "reply body of TypeId " + std::to_string(type_id) + " is not the expected reply type";
      return Result::kMismatch;
    }
    const auto rest = frame.body.subspan(in.position());
    consumed += frame.total;
    have_header_ = false;
    seq = header_seq_;
    return CheckBody(rest, why);
  }
}

ReplyChecker::Result ReplyChecker::CheckDefinition(std::span<const std::uint8_t> data,
                                                   const FrameResult& frame, TypeId id, std::size_t& consumed,
                                                   std::string& why) {
  WireReader in(frame.body);
  std::int64_t ignored;
  (void)in.ReadInt(ignored);
  peer::Definition definition;
  if (!ReadDefinition(in, definition, nullptr, 0, why)) {
    why = "unreadable definition of TypeId " + std::to_string(id) + ": " + why;
    return Result::kMismatch;
  }
  const auto message = data.first(frame.total);
  if (definition.name == "Response" && response_id_ == 0 && !have_header_) {
    ReplyTypeIds ids;
    ids.response = id;
    if (!Same(message, ResponseDefinition(ids))) {
      why = "definition of Response differs: " + Hex(message);
      return Result::kMismatch;
    }
    response_id_ = id;
    consumed = frame.total;
    return Result::kReply;
  }
  if (have_header_ && body_id_ == 0 && kind_ == CallKind::kPing && definition.name == "PingResponse") {
    ReplyTypeIds ids;
    ids.ping_response = id;
    if (!Same(message, PingResponseDefinition(ids))) {
      why = "definition of PingResponse differs: " + Hex(message);
      return Result::kMismatch;
    }
    body_id_ = id;
    consumed = frame.total;
    return Result::kReply;
  }
  if (have_header_ && body_id_ == 0 && kind_ == CallKind::kInvoke && definition.name == "InvokeResponse") {
    // The record takes its TypeId first, then its Error record, the frame
    // record that the StackTrace list reaches, and last the list itself.
    ReplyTypeIds ids;
    ids.invoke_response = id;
    ids.error = id + 1;
    ids.frame = id + 2;
    ids.stack_trace = id + 3;
    const Bytes expected = InvokeResponseDefinitions(ids);
    // The expected bytes define four consecutive ids, such as 65 to 68, so the test runs over all
    // the data left and not just this frame. A matching prefix asks for more and consumes none of
    // it, so the whole run is compared again next time; a wrong byte fails without waiting for the
    // remainder.
    if (data.size() < expected.size() && std::ranges::equal(data, std::span(expected).first(data.size()))) {
      return Result::kNeedMore;
    }
    if (data.size() < expected.size() || !Same(data.first(expected.size()), expected)) {
      why =
          "definitions of InvokeResponse differ: " + Hex(data.first(std::min(data.size(), expected.size())));
      return Result::kMismatch;
    }
    body_id_ = id;
    consumed = expected.size();
    return Result::kReply;
  }
  why = "unexpected definition of TypeId " + std::to_string(id) + " named " + Quoted(definition.name);
  return Result::kMismatch;
}

}  // namespace peer
