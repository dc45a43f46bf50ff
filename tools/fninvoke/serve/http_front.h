#pragma once

// The HTTP routes of fninvoke serve:
//   POST /invoke  the body is the event; the reply is the function's
//   GET  /ping    200 "ok" when the function answers Ping, 502 otherwise
// What each status and header means is in kServeHelp (fninvoke --help) and
// the README.

#include <httplib.h>

#include <chrono>

#include "fninvoke/serve/function_host.h"
#include "fninvoke/serve/invocation_log.h"

namespace fninvoke {

void AddRoutes(httplib::Server& server, FunctionHost& host, InvocationLog& log,
               std::chrono::milliseconds timeout);

}  // namespace fninvoke
