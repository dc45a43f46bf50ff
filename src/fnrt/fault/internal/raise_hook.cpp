#include "fnrt/fault/internal/raise_hook.h"

#include <unwind.h>

#include "fnrt/fault/internal/thread_fault_state.h"
#include "fnrt/fault/stack_capture.h"

// The unwinder's own raise function, which the linker's wrap names so.
extern "C" _Unwind_Reason_Code __real__Unwind_RaiseException(_Unwind_Exception* exception);

extern "C" _Unwind_Reason_Code __wrap__Unwind_RaiseException(_Unwind_Exception* exception) {
  fnrt::fault::fault_internal::ThreadFaultState& state = fnrt::fault::fault_internal::tls_state;
  // An exception that was raised before carries the frame of its last handler
  // in private_2: raised again, it keeps the stack of its first raise.
  const bool raised_again = exception->private_2 != 0 && state.captured > 0;
  if (state.armed > 0 && state.recording == 0 && !raised_again) {
    // Skip this function's own frame; the list begins in the code that raised.
    state.captured =
        fnrt::fault::CaptureStack(state.frames, fnrt::fault::fault_internal::kCaptureCapacity, 1);
    state.captured_fault_pc = state.pending_fault_pc;
  }
  state.pending_fault_pc = 0;
  return __real__Unwind_RaiseException(exception);
}
