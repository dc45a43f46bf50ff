#include "fnrt/server/start.h"

#include <optional>
#include <string>
#include <utility>

#include "fnrt/fault/fault_catcher.h"
#include "fnrt/invocation/function_service.h"
#include "fnrt/rpc/serve.h"
#include "fnrt/rpc/service_registry.h"
#include "fnrt/server/process_runtime.h"
#include "fnrt/server/shutdown_watch.h"
#include "fnrt/server/start_operation.h"

namespace fnrt::server {
namespace {

// Runs the init step once, with the handler's and the hook's wrapping. A
// returned Error, an exception or a hardware fault ends the process: one
// line in the process log, exit status 1.
PreparedFunction Prepare(ProcessLog& log, const FunctionSetup& setup) {
  PreparedFunction prepared;
  if (const std::string failure = PrepareFunction(setup, prepared); !failure.empty()) log.FatalLine(failure);
  return prepared;
}

// Runs the start operation. The first serving thread is made once the
// listener is open, so that it starts while the service is registered and
// the first connection comes in, and waits for that connection.
[[noreturn]] void Serve(ProcessRuntime& runtime, invocation::HandlerWrapper handler) {
  // Never destroyed: calls may use it until the process ends.
  std::optional<invocation::Function> function;
  RunStartOperation(
      runtime.log(), runtime.listen_backlog(),
      [&] {
        runtime.serving().StandBy();
        function.emplace(std::move(handler), runtime.environment());
        return runtime.services().Register(*function,
                                           {rpc::Method("Invoke", &invocation::Function::Invoke),
                                            rpc::QuickMethod("Ping", &invocation::Function::Ping)},
                                           runtime.log());
      },
      [&](int fd) { rpc::ServeConnectionAsync(fd, runtime.services(), runtime.log(), runtime.serving()); });
}

}  // namespace

std::string PrepareFunction(const FunctionSetup& setup, PreparedFunction& prepared) {
  base::Error error;
  if (auto fault = fault::CatchFaults([&] { error = setup.prepare(prepared); })) {
    return FailureLine("function init failed: ", fault->message, fault->type);
  }
  if (error) return FailureLine("function init failed: ", error.message(), error.type_name());
  return std::string();
}

void StartFunction(FunctionSetup setup) {
  // Never destroyed: calls may use it until the process ends.
  ProcessRuntime runtime;
  // Before the init step, whose threads must be born with SIGTERM held too.
  if (setup.has_shutdown_hook) HoldTermination();
  PreparedFunction prepared = Prepare(runtime.log(), setup);
  if (setup.has_shutdown_hook) {
    if (base::Error error =
            WatchTermination(std::move(prepared.shutdown_hook), setup.shutdown_budget, runtime.log())) {
      runtime.log().WriteLine("shutdown hook not set: " + error.message());
    }
  }
  Serve(runtime, std::move(*prepared.handler));
}

}  // namespace fnrt::server
