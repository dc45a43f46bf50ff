#include "server/process_start_up.h"

#include "fault/fault_catcher.h"
#include "invocation/function_environment.h"
#include "rpc/service_registry.h"
#include "server/listen_backlog.h"
#include "server/process_log.h"
#include "server/process_signals.h"

namespace server {

void BringUpProcess() {
  // First, so that every thread started later inherits the signal mask.
  SetUpProcessSignals();
  fault::InstallProcessFaultHandlers();
  (void)ProcessLog::Process();
  (void)ListenBacklog();
  (void)rpc::ServiceRegistry::Process();
  (void)invocation::FunctionEnvironment::Process();
}

}  // namespace server
