/*
 * Defines each thread's fault state, constant-initialized, so no initializer runs first.
 */
#include "fnrt/fault/internal/thread_fault_state.h"

namespace fault::fault_internal {

constinit thread_local ThreadFaultState tls_state{};

}  // namespace fault::fault_internal
