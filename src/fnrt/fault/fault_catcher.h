#pragma once

// The fault catcher of an invocation: every fault that unwinds out of a body
// (a C++ exception of any type, or a hardware fault on the calling thread such
// as a null access) is stopped there and turned into a report with the stack
// trace of the code that raised it.
//
// How the trace is taken: while a catcher is armed on a thread, every raise of
// an exception on it records the thread's return addresses into a
// thread-local buffer before anything unwinds. A hardware fault is turned into
// a thrown HardwareFault by the signal handler, running on the thread's
// alternate signal stack; with -fnon-call-exceptions (a public compile option
// of this library) the exception unwinds from the faulting instruction through
// the signal frame, running destructors on the way. The catcher lists its own
// frame first, then the recorded stack from the raise outward, at most 32
// frames, resolved to names and lines only once the fault has been caught.
//
// Faults outside an armed catcher, and exceptions that reach std::terminate,
// end the process with a fault report on standard error and exit status 2.

#include <optional>
#include <utility>

#include "fnrt/fault/armed_scope.h"
#include "fnrt/fault/fault_report.h"

namespace fnrt::fault {

// Installs, once per process and before any thread faults: the handlers of
// SIGSEGV, SIGBUS, SIGFPE and SIGILL, the std::terminate handler, and the
// warmed-up unwinder and exception machinery. Gives the calling thread its
// alternate signal stack. Safe to call again.
void InstallProcessFaultHandlers();

// Gives the calling thread its own alternate signal stack, so that a fault is
// handled even when the thread's stack is exhausted. Does nothing when the
// thread has one already; the stack is freed when the thread ends.
void PrepareThreadForFaults();

// True when hardware faults on an armed thread become caught faults in this
// build. Under ThreadSanitizer the sanitizer keeps its own fault handling.
bool CatchesHardwareFaults();

// Runs body() with the catcher armed on this thread. Returns nothing when body
// returns normally; otherwise the report of the fault: its message, the bare
// type name and the stack trace. Catchers nest; after a fault the thread is
// fully usable again.
template <class Body>
[[gnu::noinline]] std::optional<FaultReport> CatchFaults(Body&& body) {
  fault_internal::ArmedScope armed;
  try {
    std::forward<Body>(body)();
  } catch (...) {
    return fault_internal::ReportCurrentFault();
  }
  return std::nullopt;
}

}  // namespace fnrt::fault
