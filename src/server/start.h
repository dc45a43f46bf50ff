#pragma once

// The start operation: hands the function's handler to the invocation
// protocol and serves the Lambda runtime for the rest of the process's life.

#include <memory>
#include <utility>

#include "invocation/function_service.h"
#include "invocation/handler_wrapper.h"
#include "rpc/serve.h"
#include "rpc/service_registry.h"
#include "server/process_log.h"
#include "server/process_start_up.h"
#include "server/start_operation.h"

namespace server {

// Brings the process up (BringUpProcess), then runs the start operation (RunStartOperation):
// reads _LAMBDA_SERVER_PORT, opens the listener on "localhost:<port>", wraps
// `handler` into the invocation service Function, registers it with its
// methods Invoke and Ping, and accepts connections for ever, serving each on
// the call framing's pool. Never returns; failures are fatal exits with status 1.
template <class Handler>
[[noreturn]] void Start(Handler&& handler) {
  BringUpProcess();
  ProcessLog& log = ProcessLog::Process();
  rpc::ServiceRegistry& registry = rpc::ServiceRegistry::Process();
  RunStartOperation(
      log,
      [&] {
        // The service lives as long as the process: calls may run on it until
        // the very end.
        static invocation::Function* const function =
            new invocation::Function(invocation::HandlerWrapper(std::forward<Handler>(handler)));
        return registry.Register(*function, {rpc::Method("Invoke", &invocation::Function::Invoke),
                                             rpc::Method("Ping", &invocation::Function::Ping)});
      },
      [&](int fd) { rpc::ServeConnectionAsync(fd, registry, log); });
}

}  // namespace server
