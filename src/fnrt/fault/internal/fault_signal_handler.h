#pragma once

// The handler of SIGSEGV, SIGBUS, SIGFPE and SIGILL. A fault raised by an
// instruction on a thread whose catcher is armed becomes a thrown
// HardwareFault: the handler runs on the thread's alternate signal stack, and
// with -fnon-call-exceptions the exception unwinds from the faulting
// instruction through the signal frame. Any other fault (no catcher armed, or
// a fault while one is being handled) ends the process with a fatal report;
// such a signal sent by a process ends it as that signal would.

namespace fnrt::fault::fault_internal {

// Installs the handler for the four signals.
void InstallFaultSignalHandler();

}  // namespace fnrt::fault::fault_internal
