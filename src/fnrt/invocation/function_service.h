#pragma once

// The service Function: the two operations the Lambda runtime calls, Invoke
// (one invocation of the handler) and Ping (a liveness probe).

#include <string_view>
#include <tuple>

#include "fnrt/base/error.h"
#include "fnrt/base/record.h"
#include "fnrt/invocation/function_environment.h"
#include "fnrt/invocation/handler_wrapper.h"
#include "fnrt/invocation/messages.h"

namespace fnrt::invocation {

using base::Error;

class Function {
 public:
  // Calls `handler` for every invocation, with `environment` in its context;
  // `environment` must outlive the service.
  Function(HandlerWrapper handler, const FunctionEnvironment &environment)
      : handler_(std::move(handler)), environment_(environment) {}
  Function(HandlerWrapper handler, FunctionEnvironment &&environment) = delete;  // would dangle

  // Answers one invocation. Every outcome travels in `response`, so the result
  // is always a null Error:
  //   - the JSON text of the handler's value in Payload, Error null;
  //   - a client context that is not acceptable JSON: the reader's error record
  //     in Error, Payload empty, the handler not called;
  //   - an error from the handler or the JSON writer: its record in Error,
  //     Payload empty;
  //   - a fault anywhere in the invocation: the fault's record (ShouldExit,
  //     stack trace) in Error, Payload empty; a fault without a value leaves
  //     both empty.
  // The handler's context is cancelled before this returns, on every path.
  // Safe to call concurrently; `response` must be a fresh record.
  Error Invoke(const messages::InvokeRequest &request, messages::InvokeResponse &response) const;

  // Invoke with the handler's context already cancelled when the handler
  // runs: how a test shows a handler an invocation that is over.
  Error InvokeCancelled(const messages::InvokeRequest &request, messages::InvokeResponse &response) const;

  // Leaves `response` empty and succeeds; never reaches the handler.
  Error Ping(const messages::PingRequest &request, messages::PingResponse &response) const;

 private:
  Error InvokeWith(const messages::InvokeRequest &request, messages::InvokeResponse &response,
                   bool cancelled) const;
  void Answer(const messages::InvokeRequest &request, messages::InvokeResponse &response,
              bool cancelled) const;

  HandlerWrapper handler_;
  const FunctionEnvironment &environment_;
};

// The service is registered under this record's name; it carries no fields.
FN_RECORD_DESCRIPTION(Function, "Function", "invocation")

}  // namespace fnrt::invocation
