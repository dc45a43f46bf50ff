#pragma once

// The HTTP routes of fninvoke serve:
//   POST /invoke  the body is the event; the reply is the function's (any
//                 other method: 405, Allow: POST)
//   /ping         any method: 200 {"ok":true} when the function answers
//                 Ping, 502 otherwise
// Every 4xx and 5xx body that serve makes itself is an object with the keys
// of an error record (ServeErrorJson). What each status and header means is
// in fninvoke serve --help and the README.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "fninvoke/serve/function_host.h"
#include "fninvoke/serve/invocation_log.h"

namespace fninvoke {

struct FrontSettings {
  std::chrono::milliseconds timeout{10000};  // of each call
  std::size_t max_event_bytes = 6u << 20;    // a longer body is refused; a longer reply is logged
  int error_status = 200;                    // of a reply that is an error record
};

void AddRoutes(httplib::Server& server, FunctionHost& host, InvocationLog& log,
               const FrontSettings& settings);

// The body of a reply that serve makes itself: {"Message":..., "Type":
// "fninvoke.<the status's name>", "StackTrace":null, "ShouldExit":false}.
std::string ServeErrorJson(int status, const std::string& message);

}  // namespace fninvoke
