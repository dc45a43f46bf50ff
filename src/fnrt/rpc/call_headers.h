#pragma once

// The headers that precede every call's argument and every reply's body.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "fnrt/base/record.h"

namespace fnrt::rpc {

// Sent by the peer ahead of each argument value.
struct Request {
  std::string ServiceMethod;  // "Service.Method"
  std::uint64_t Seq = 0;      // chosen by the caller, copied into the reply
};

// Sent ahead of each reply value.
struct Response {
  std::string ServiceMethod;  // as received
  std::uint64_t Seq = 0;      // as received
  std::string Error;          // empty on success
};

// The body of every error reply: a record type without fields or name.
struct EmptyRecord {};

FN_RECORD_DESCRIPTION(Request, "Request", "rpc", Field{"ServiceMethod", &T::ServiceMethod},
                      Field{"Seq", &T::Seq})

FN_RECORD_DESCRIPTION(Response, "Response", "rpc", Field{"ServiceMethod", &T::ServiceMethod},
                      Field{"Seq", &T::Seq}, Field{"Error", &T::Error})

FN_RECORD_DESCRIPTION(EmptyRecord, "", "")

}  // namespace fnrt::rpc
