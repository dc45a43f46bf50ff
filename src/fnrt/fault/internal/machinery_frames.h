#pragma once

// Telling the fault path's own frames from those of the code that faulted,
// so that a trace goes from the catcher straight to the frame in which the
// fault arose.

#include <cstdint>

#include "fnrt/fault/stack_capture.h"

namespace fnrt::fault::fault_internal {

// The index of the frame in which the fault arose among the `count` frames
// the raise hook recorded, innermost first. Before it lie only the fault
// path's own frames: for a hardware fault (`fault_pc`, its faulting
// instruction, non-zero) those of the signal's delivery, the signal handler
// and its throw, up to the interrupted instruction; for a throw, the C++
// runtime's raise routines (__cxa_throw, std::rethrow_exception), known by
// the function that encloses the address. Frames are never left out because
// they do not resolve; when the expected frame is not found, nothing is.
int FirstFrameOfTheFault(const CodeAddress* frames, int count, std::uintptr_t fault_pc);

// The index of the frame that called abort among the `count` frames taken in
// the SIGABRT handler, innermost first: the handler's, the signal's delivery
// and the C library's abort lie before it. When no frame lies in abort (the
// signal was raised some other way), the interrupted frame's; else 0.
int FirstFrameAfterAbort(const CodeAddress* frames, int count);

}  // namespace fnrt::fault::fault_internal
