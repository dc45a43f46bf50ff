#pragma once

// The raise hook: every executable that links this library is linked with
// the unwinder's _Unwind_RaiseException wrapped (the link options of the fault
// library in CMake), so that each call of it from the C++ runtime (every
// throw, std::rethrow_exception, a hardware fault thrown from the signal
// handler) comes here first. On a thread whose catcher is armed the thread's
// stack is recorded (into its fault state) before anything unwinds, and then
// the unwinder's own raise function runs.
//
// The runtime and the unwinder are linked statically into every executable
// (so the wrap sees the runtime's calls whatever the build); "throw;" reaches
// the raise function from inside the unwinder, past the wrap, and so keeps the
// stack of its first raise. No dynamic lookup is involved: a build that lacks
// the wrap fails to link.
