#pragma once

// A function that answers with what its context tells it of the invocation:
// the request id, the time left before the deadline and the function's name.
#include <chrono>
#include <cstdint>
#include <string>

#include "fnrt/function.h"

struct RequestInfo {
  std::string request_id;
  std::int64_t remaining_ms = 0;
  std::string function_name;
};
FN_RECORD(RequestInfo, request_id, remaining_ms, function_name)

inline RequestInfo Describe(const fnrt::Context& context) {
  using std::chrono::duration_cast, std::chrono::milliseconds;
  return {std::string(context.request_id()), duration_cast<milliseconds>(context.time_remaining()).count(),
          context.environment().function_name};
}
