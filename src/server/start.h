#pragma once

// The start operation: hands the function's handler to the invocation
// protocol and serves the Lambda runtime for the rest of the process's life.

#include <optional>
#include <utility>

#include "fnrt/invocation/function_service.h"
#include "fnrt/invocation/handler_wrapper.h"
#include "fnrt/rpc/serve.h"
#include "fnrt/rpc/service_registry.h"
#include "fnrt/server/process_runtime.h"
#include "fnrt/server/start_operation.h"

namespace server {

// Brings the process up (ProcessRuntime) and starts its serving threads, then
// runs the start operation (RunStartOperation): reads _LAMBDA_SERVER_PORT,
// opens the listener on "localhost:<port>", wraps `handler` into the
// invocation service Function, registers it with its methods Invoke and Ping,
// and accepts connections for ever, serving each on the runtime's pool. Never
// returns; failures are fatal exits with status 1.
template <class Handler>
[[noreturn]] void Start(Handler&& handler) {
  // Neither is ever destroyed: calls may use them until the process ends.
  ProcessRuntime runtime;
  std::optional<invocation::Function> function;
  // A poller that cannot run is not reported: the senders of replies then
  // wait for their sockets themselves.
  (void)runtime.StartThreads();
  RunStartOperation(
      runtime.log(), runtime.listen_backlog(),
      [&] {
        function.emplace(invocation::HandlerWrapper(std::forward<Handler>(handler)), runtime.environment());
        return runtime.services().Register(*function,
                                           {rpc::Method("Invoke", &invocation::Function::Invoke),
                                            rpc::Method("Ping", &invocation::Function::Ping)},
                                           runtime.log());
      },
      [&](int fd) { rpc::ServeConnectionAsync(fd, runtime.services(), runtime.log(), runtime.serving()); });
}

}  // namespace server
