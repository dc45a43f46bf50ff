#pragma once

// The wire records of the invocation service. Members are in declaration
// order, which is the field order of their definitions on the value stream.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fnrt/base/record.h"
#include "fnrt/base/shared_bytes.h"

namespace fnrt::messages {

using Bytes = std::vector<std::uint8_t>;

struct InvokeRequest_Timestamp {
  std::int64_t Seconds = 0;
  std::int64_t Nanos = 0;
};

// The argument of Function.Invoke. Its Payload, received, is a view of the
// message it came in (kept alive as long as the record), not a copy.
struct InvokeRequest {
  base::SharedBytes Payload;
  std::string RequestId;
  std::string XAmznTraceId;
  InvokeRequest_Timestamp Deadline;
  std::string InvokedFunctionArn;
  std::string CognitoIdentityId;
  std::string CognitoIdentityPoolId;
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
  std::vector<std::unique_ptr<InvokeResponse_Error_StackFrame>> StackTrace;  // innermost first
  bool ShouldExit = false;
};

// The reply of Function.Invoke: a payload, or an error record.
struct InvokeResponse {
  Bytes Payload;
  std::unique_ptr<InvokeResponse_Error> Error;
};

struct PingRequest {};
struct PingResponse {};

FN_RECORD_DESCRIPTION(InvokeRequest_Timestamp, "InvokeRequest_Timestamp", "messages",
                      Field{"Seconds", &T::Seconds}, Field{"Nanos", &T::Nanos})

FN_RECORD_DESCRIPTION(InvokeRequest, "InvokeRequest", "messages", Field{"Payload", &T::Payload},
                      Field{"RequestId", &T::RequestId}, Field{"XAmznTraceId", &T::XAmznTraceId},
                      Field{"Deadline", &T::Deadline}, Field{"InvokedFunctionArn", &T::InvokedFunctionArn},
                      Field{"CognitoIdentityId", &T::CognitoIdentityId},
                      Field{"CognitoIdentityPoolId", &T::CognitoIdentityPoolId},
                      Field{"ClientContext", &T::ClientContext})

FN_RECORD_DESCRIPTION(InvokeResponse_Error_StackFrame, "InvokeResponse_Error_StackFrame", "messages",
                      Field{"Path", &T::Path}, Field{"Line", &T::Line}, Field{"Label", &T::Label})

FN_RECORD_DESCRIPTION(InvokeResponse_Error, "InvokeResponse_Error", "messages", Field{"Message", &T::Message},
                      Field{"Type", &T::Type}, Field{"StackTrace", &T::StackTrace},
                      Field{"ShouldExit", &T::ShouldExit})

FN_RECORD_DESCRIPTION(InvokeResponse, "InvokeResponse", "messages", Field{"Payload", &T::Payload},
                      Field{"Error", &T::Error})

FN_RECORD_DESCRIPTION(PingRequest, "PingRequest", "messages")

FN_RECORD_DESCRIPTION(PingResponse, "PingResponse", "messages")

}  // namespace fnrt::messages
