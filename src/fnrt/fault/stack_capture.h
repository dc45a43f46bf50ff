#pragma once

// Taking the return addresses of the current thread's call stack.

#include <cstdint>

namespace fnrt::fault {

// One code address of a stack. A return address points just past its call, so
// the call itself is found at pc - 1; the frame interrupted by a signal holds
// the address of the interrupted instruction itself (exact).
struct CodeAddress {
  std::uintptr_t pc = 0;
  bool exact = false;

  // The address that lies inside the instruction this frame stands at.
  std::uintptr_t lookup() const { return exact || pc == 0 ? pc : pc - 1; }
};

// Fills out[0..capacity) with the stack of the calling thread, innermost
// first, beginning with the caller of CaptureStack after skipping `skip` more
// frames; returns how many were stored. Allocates nothing, takes no lock and
// may be called from a signal handler, where it walks through the signal frame
// into the interrupted code.
int CaptureStack(CodeAddress* out, int capacity, int skip);

}  // namespace fnrt::fault
