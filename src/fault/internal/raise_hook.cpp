#include "fault/internal/raise_hook.h"

#include <dlfcn.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>

#include "base/signal_safe_writer.h"
#include "fault/internal/fatal_report.h"
#include "fault/internal/thread_fault_state.h"
#include "fault/stack_capture.h"

namespace fault::fault_internal {
namespace {

using RaiseFunction = _Unwind_Reason_Code (*)(_Unwind_Exception*);
std::atomic<RaiseFunction> real_raise{nullptr};

RaiseFunction RealRaise() {
  RaiseFunction raise = real_raise.load(std::memory_order_acquire);
  if (raise == nullptr) {
    raise = reinterpret_cast<RaiseFunction>(dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
    if (raise == nullptr) {
      base::WriteToStandardError("fatal fault: the unwinder's raise function cannot be found\n");
      _exit(kFaultExitStatus);
    }
    real_raise.store(raise, std::memory_order_release);
  }
  return raise;
}

}  // namespace

void ResolveRealRaise() { (void)RealRaise(); }

}  // namespace fault::fault_internal

extern "C" _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* exception) {
  fault::fault_internal::ThreadFaultState& state = fault::fault_internal::tls_state;
  // An exception that was raised before carries the frame of its last handler
  // in private_2: raised again ("throw;"), it keeps the stack of its first raise.
  const bool raised_again = exception->private_2 != 0 && state.captured > 0;
  if (state.armed > 0 && state.recording == 0 && !raised_again) {
    // Skip this function's own frame; the list begins in the code that raised.
    state.captured = fault::CaptureStack(state.frames, fault::fault_internal::kCaptureCapacity, 1);
  }
  return fault::fault_internal::RealRaise()(exception);
}
