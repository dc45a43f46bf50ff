#pragma once

// What the fault path keeps per thread: whether a catcher is armed, the stack
// recorded at the latest raise, and where the thread's alternate signal stack
// lies. Shared by the catcher, the raise hook, the alternate stack and the
// signal handler.

#include <cstddef>
#include <cstdint>

#include "fnrt/fault/fault_report.h"
#include "fnrt/fault/stack_capture.h"

namespace fnrt::fault::fault_internal {

// The fault path's own frames a raise records before those of the code that
// faulted (the raise routine; for a hardware fault also the signal handler
// and the signal's delivery), which the trace leaves out.
inline constexpr int kFaultPathFrames = 8;
// Room for the frames above a throw (or a fault) that a trace can list.
inline constexpr int kCaptureCapacity = static_cast<int>(kMaxStackFrames) + kFaultPathFrames;

// Plain data with constant initialisation, so that the signal handler can
// reach it safely.
struct ThreadFaultState {
  int armed = 0;      // nesting depth of armed catchers
  int recording = 0;  // inside ReportCurrentFault: raises are not recorded
  bool alt_stack_ready = false;
  std::uintptr_t alt_stack_low = 0;
  std::size_t alt_stack_size = 0;
  int captured = 0;  // frames recorded at the latest raise, 0 when none is pending
  CodeAddress frames[kCaptureCapacity];
  // The faulting instruction of a hardware fault about to be thrown by the
  // signal handler, handed to the next raise; and that of the latest raise,
  // 0 when it was a plain throw.
  std::uintptr_t pending_fault_pc = 0;
  std::uintptr_t captured_fault_pc = 0;
};

// The calling thread's state. Constant-initialised, so reaching it runs no
// initialisation code, not even from a signal handler.
extern constinit thread_local ThreadFaultState tls_state;

}  // namespace fnrt::fault::fault_internal
