/*
 * Defines the fault state, one zeroed copy for each thread.
 */
#include "fnrt/fault/internal/thread_fault_state.h"

namespace fnrt::fault::fault_internal {

constinit thread_local ThreadFaultState tls_state{};

}  // namespace fnrt::fault::fault_internal
