#pragma once

// Everything the process keeps for its whole life and hands down to its
// connections and calls: the process log, the listen backlog, the call
// framing's service registry, the environment settings and the serving
// runtime (the value stream's registries and the serving threads). The start operation builds it once, first
// thing, and never destroys it: calls may use it until the process ends.

#include "fnrt/base/error.h"
#include "fnrt/invocation/function_environment.h"
#include "fnrt/rpc/service_registry.h"
#include "fnrt/rpc/serving_runtime.h"
#include "fnrt/server/process_log.h"

namespace fnrt::server {

class ProcessRuntime {
 public:
  // Brings the process up, in this order: the allocator's settings
  // (TuneProcessMalloc); the signal dispositions and mask
  // (first, so that every thread started later inherits the mask); the fault
  // handlers; the process log on standard error, stamped in the zone the
  // environment names; the listen backlog; the service registry; the
  // environment settings; the serving runtime, whose workers each get their
  // alternate signal stack first, and which gives memory back after a large
  // connection (ReturnMemoryAfterConnection). Starts no thread.
  ProcessRuntime();
  ProcessRuntime(const ProcessRuntime&) = delete;
  ProcessRuntime& operator=(const ProcessRuntime&) = delete;

  ProcessLog& log() { return log_; }
  int listen_backlog() const { return listen_backlog_; }
  rpc::ServiceRegistry& services() { return services_; }
  const invocation::FunctionEnvironment& environment() const { return environment_; }
  rpc::ServingRuntime& serving() { return serving_; }

 private:
  // Made first: the signal dispositions and mask, then the fault handlers.
  struct ProcessHandlers {
    ProcessHandlers();
  };

  // In the order of bring-up.
  ProcessHandlers handlers_;
  ProcessLog log_;
  const int listen_backlog_;
  rpc::ServiceRegistry services_;
  const invocation::FunctionEnvironment environment_;
  rpc::ServingRuntime serving_;
};

}  // namespace fnrt::server
