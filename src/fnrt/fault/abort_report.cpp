#include "fnrt/fault/abort_report.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <span>

#include "fnrt/fault/internal/machinery_frames.h"
#include "fnrt/fault/internal/stall_watchdog.h"
#include "fnrt/fault/internal/thread_fault_state.h"
#include "fnrt/fault/stack_capture.h"
#include "fnrt/fault/stack_frames.h"

namespace fnrt::fault {
namespace {

using fault_internal::ThreadFaultState;
using fault_internal::tls_state;

std::atomic<AbortObserver> abort_observer{nullptr};
std::atomic<bool> told{false};

// SIGABRT with its default disposition, let through: the end an abort has
// without a handler.
[[noreturn]] void EndByAbort() {
  std::signal(SIGABRT, SIG_DFL);
  sigset_t abort_only;
  sigemptyset(&abort_only);
  sigaddset(&abort_only, SIGABRT);
  pthread_sigmask(SIG_UNBLOCK, &abort_only, nullptr);
  std::raise(SIGABRT);
  _exit(128 + SIGABRT);  // not reached: the signal ends the process first
}

void OnTellingStalled(int) { EndByAbort(); }

void OnAbort(int, siginfo_t* info, void*) {
  const AbortObserver observer = abort_observer.load();
  ThreadFaultState& state = tls_state;
  const bool raised_here = info->si_code <= 0 && info->si_pid == getpid();
  if (observer != nullptr && raised_here && state.armed > 0 && state.recording == 0 && !told.exchange(true)) {
    fault_internal::EndIfStalled(&OnTellingStalled);
    CodeAddress frames[fault_internal::kCaptureCapacity];
    const int count = CaptureStack(frames, fault_internal::kCaptureCapacity, 0);
    const int first = fault_internal::FirstFrameAfterAbort(frames, count);
    ++state.recording;  // a fault from here on ends the process
    FaultReport report;
    report.message = "abort called";
    report.type = "Abort";
    report.frames = BuildStackTrace(std::span<const CodeAddress>(frames + first, frames + count));
    observer(report);
  }
  EndByAbort();
}

}  // namespace

void ReportAbortsTo(AbortObserver observer) {
  abort_observer.store(observer);
  if (observer == nullptr) return;  // an abort then ends the process untold, handled or not
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = &OnAbort;
    // On the aborting thread's own stack, which abort() left with room: the
    // symbolizer needs more than the alternate signal stack holds.
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGABRT, &action, nullptr);
  });
}

}  // namespace fnrt::fault
