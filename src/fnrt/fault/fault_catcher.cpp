#include "fnrt/fault/fault_catcher.h"

#include <sys/auxv.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <utility>

#include "fnrt/fault/internal/alternate_stack.h"
#include "fnrt/fault/internal/exception_description.h"
#include "fnrt/fault/internal/fatal_report.h"
#include "fnrt/fault/internal/fault_signal_handler.h"
#include "fnrt/fault/internal/machinery_frames.h"
#include "fnrt/fault/internal/thread_fault_state.h"
#include "fnrt/fault/stack_capture.h"
#include "fnrt/fault/stack_frames.h"

#if defined(__SANITIZE_THREAD__)
#define FN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FN_THREAD_SANITIZER 1
#endif
#endif

namespace fnrt::fault {

bool CatchesHardwareFaults() {
#if defined(FN_THREAD_SANITIZER)
  return false;
#else
  return true;
#endif
}

void PrepareThreadForFaults() { fault_internal::PrepareAlternateStack(); }

void InstallProcessFaultHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A dynamically linked process would load and bind the shared unwinder
    // and exception machinery on its first fault: touch them now, so that the
    // first fault loads nothing. A static executable (no program interpreter)
    // has them linked in, and a warm-up throw there costs a fifth of the
    // whole start-up, so its first fault pays the unwinder's first lookup.
    if (getauxval(AT_BASE) != 0) {
      CodeAddress warm[4];
      (void)CaptureStack(warm, 4, 0);
      try {
        throw 0;
      } catch (int) {
      }
    }
    fault_internal::InstallTerminateReport();
    if (CatchesHardwareFaults()) fault_internal::InstallFaultSignalHandler();
  });
  PrepareThreadForFaults();
}

namespace fault_internal {

ArmedScope::ArmedScope() {
  ThreadFaultState& state = tls_state;
  if (!state.alt_stack_ready) PrepareAlternateStack();
  if (state.armed++ == 0) state.captured = 0;
}

ArmedScope::~ArmedScope() { --tls_state.armed; }

[[gnu::noinline]] FaultReport ReportCurrentFault() {
  ThreadFaultState& state = tls_state;
  // The catcher's own frame first, then the stack recorded when the fault was
  // raised, from the frame in which it arose; if none was recorded, the stack
  // from the catcher outward.
  CodeAddress frames[kMaxStackFrames];
  std::size_t count = 0;
  if (state.captured > 0) {
    frames[count++] = CodeAddress{reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)), false};
    const int first = FirstFrameOfTheFault(state.frames, state.captured, state.captured_fault_pc);
    for (int k = first; k < state.captured && count < kMaxStackFrames; ++k) frames[count++] = state.frames[k];
  } else {
    count = static_cast<std::size_t>(CaptureStack(frames, static_cast<int>(kMaxStackFrames), 1));
  }
  state.captured = 0;
  state.captured_fault_pc = 0;

  // Faults while the report is made are not this invocation's.
  ++state.recording;
  struct Restore {
    ThreadFaultState& state;
    ~Restore() { --state.recording; }
  } restore{state};

  FaultValue value = DescribeHandledException();
  FaultReport report;
  report.message = std::move(value.message);
  report.frames = BuildStackTrace(std::span<const CodeAddress>(frames, count));
  report.type = std::move(value.type);
  return report;
}

}  // namespace fault_internal
}  // namespace fnrt::fault
