#pragma once

// The raise hook: this library defines the unwinder's _Unwind_RaiseException
// itself, so that every exception raised on a thread whose catcher is armed
// has the thread's stack recorded (into its fault state) before anything
// unwinds, and then passes it on to the unwinder's own raise function. Every
// C++ throw, "throw;", std::rethrow_exception and foreign raise comes through
// it. An exception raised again keeps the stack of its first raise.

namespace fault::fault_internal {

// Looks up the unwinder's own raise function now, so that the first raise
// loads nothing. Ends the process with a fatal report if there is none.
void ResolveRealRaise();

}  // namespace fault::fault_internal
