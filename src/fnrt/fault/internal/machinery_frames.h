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

}  // namespace fnrt::fault::fault_internal
