#include "fnrt/server/process_runtime.h"

#include <unistd.h>

#include <chrono>

#include "fnrt/fault/fault_catcher.h"
#include "fnrt/invocation/linked_handler_log.h"
#include "fnrt/server/listen_backlog.h"
#include "fnrt/server/log_time_zone.h"
#include "fnrt/server/process_malloc.h"
#include "fnrt/server/process_signals.h"

namespace fnrt::server {

ProcessRuntime::ProcessHandlers::ProcessHandlers() {
  TuneProcessMalloc();
  SetUpProcessSignals();
  fault::InstallProcessFaultHandlers();
}

namespace {

// JSON when the function carries the handler log and it writes JSON; plain,
// with no FNRT_LOG_* setting read, in a function that never logs.
ProcessLogForm RuntimeLineForm() {
  if (&invocation::HandlerLogWritesJson != nullptr && invocation::HandlerLogWritesJson()) {
    return ProcessLogForm::kJson;
  }
  return ProcessLogForm::kPlain;
}

}  // namespace

ProcessRuntime::ProcessRuntime()
    : log_(
          STDERR_FILENO, [] { return std::chrono::system_clock::now(); }, LogTimeZoneFromEnvironment(),
          RuntimeLineForm()),
      listen_backlog_(SystemListenBacklog()),
      environment_(invocation::FunctionEnvironment::FromProcessEnvironment()),
      // Each worker its own signal stack, so that a fault in a call is
      // reported even when it exhausted the worker's small stack.
      serving_(&fault::PrepareThreadForFaults) {
  serving_.OnConnectionEnd(&ReturnMemoryAfterConnection);
  serving_.OnQuiet(&ReturnMemoryWhenQuiet);
}

}  // namespace fnrt::server
