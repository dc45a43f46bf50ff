/*
 * Defines plain structs for the service's requests and replies, then describes each one through a
 * RecordDescription specialisation. A description pairs each field's wire name with a member
 * pointer, so code that walks kFields can read or fill a record without naming its members. An
 * InvokeRequest brings the input bytes and their metadata; an InvokeResponse takes back a payload
 * or an owned error record. A member added to a struct needs an entry at the same position in its
 * kFields, or the walk passes it by.
 */
#pragma once

// The wire records of the invocation service. Members are in declaration
// order, which is the field order of their definitions on the value stream.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "invocation/record.h"

namespace messages {

using Bytes = std::vector<std::uint8_t>;

// Both parts start at zero, so a Deadline that is never filled in reads as 0 and 0.
struct InvokeRequest_Timestamp {
  std::int64_t Seconds = 0;
  std::int64_t Nanos = 0;
};

// The argument of Function.Invoke.
struct InvokeRequest {
  Bytes Payload;
  std::string RequestId;
  std::string XAmznTraceId;
  InvokeRequest_Timestamp Deadline;
  std::string InvokedFunctionArn;
  std::string CognitoIdentityId;
  std::string CognitoIdentityPoolId;
  // JSON text kept as raw bytes; decoding the record does not parse it.
  Bytes ClientContext;
};

struct InvokeResponse_Error_StackFrame {
  std::string Path;
  std::int32_t Line = 0;
  std::string Label;
};

struct InvokeResponse_Error {
  std::string Message;
  std::string Type;
  // Empty by default, and ErrorRecordFor leaves it so for an error that is not a fault.
  std::vector<std::unique_ptr<InvokeResponse_Error_StackFrame>> StackTrace;  // innermost first
  bool ShouldExit = false;
};

// The reply of Function.Invoke: a payload, or an error record.
struct InvokeResponse {
  Bytes Payload;
  // Owned by the reply and null by default, so a reply holds no error record until one is
  // assigned.
  std::unique_ptr<InvokeResponse_Error> Error;
};

// Without members, yet described below, so both ping types satisfy DescribedRecord as the other
// records do.
struct PingRequest {};
struct PingResponse {};

}  // namespace messages

namespace invocation {

// The quoted names are independent of the C++ identifiers: renaming a member leaves its wire name
// alone, while editing the string changes what the peer sees.
template <>
struct RecordDescription<messages::InvokeRequest_Timestamp> {
  using T = messages::InvokeRequest_Timestamp;
  static constexpr std::string_view kName = "InvokeRequest_Timestamp";
  static constexpr std::string_view kNamespace = "messages";
  static constexpr auto kFields = std::tuple{Field{"Seconds", &T::Seconds}, Field{"Nanos", &T::Nanos}};
};

template <>
struct RecordDescription<messages::InvokeRequest> {
  using T = messages::InvokeRequest;
  static constexpr std::string_view kName = "InvokeRequest";
  static constexpr std::string_view kNamespace = "messages";
  // Each name begins with an upper-case letter because the stream does not carry other fields.
  // Deadline is itself a described record, so its two parts come from the description above.
  static constexpr auto kFields = std::tuple{
      Field{"Payload", &T::Payload},
      Field{"RequestId", &T::RequestId},
      Field{"XAmznTraceId", &T::XAmznTraceId},
      Field{"Deadline", &T::Deadline},
      Field{"InvokedFunctionArn", &T::InvokedFunctionArn},
      Field{"CognitoIdentityId", &T::CognitoIdentityId},
      Field{"CognitoIdentityPoolId", &T::CognitoIdentityPoolId},
      Field{"ClientContext", &T::ClientContext},
  };
};

template <>
struct RecordDescription<messages::InvokeResponse_Error_StackFrame> {
  using T = messages::InvokeResponse_Error_StackFrame;
  static constexpr std::string_view kName = "InvokeResponse_Error_StackFrame";
  static constexpr std::string_view kNamespace = "messages";
  static constexpr auto kFields =
      std::tuple{Field{"Path", &T::Path}, Field{"Line", &T::Line}, Field{"Label", &T::Label}};
};

template <>
struct RecordDescription<messages::InvokeResponse_Error> {
  using T = messages::InvokeResponse_Error;
  static constexpr std::string_view kName = "InvokeResponse_Error";
  static constexpr std::string_view kNamespace = "messages";
  static constexpr auto kFields = std::tuple{
      Field{"Message", &T::Message},
      Field{"Type", &T::Type},
      Field{"StackTrace", &T::StackTrace},
      Field{"ShouldExit", &T::ShouldExit},
  };
};

template <>
struct RecordDescription<messages::InvokeResponse> {
  using T = messages::InvokeResponse;
  static constexpr std::string_view kName = "InvokeResponse";
  static constexpr std::string_view kNamespace = "messages";
  static constexpr auto kFields = std::tuple{Field{"Payload", &T::Payload}, Field{"Error", &T::Error}};
};

template <>
struct RecordDescription<messages::PingRequest> {
  static constexpr std::string_view kName = "PingRequest";
  static constexpr std::string_view kNamespace = "messages";
  // An empty tuple still satisfies DescribedRecord; a walk over it visits nothing.
  static constexpr auto kFields = std::tuple{};
};

template <>
struct RecordDescription<messages::PingResponse> {
  static constexpr std::string_view kName = "PingResponse";
  static constexpr std::string_view kNamespace = "messages";
  static constexpr auto kFields = std::tuple{};
};

}  // namespace invocation
