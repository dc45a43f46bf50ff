#include "fnrt/fault/internal/machinery_frames.h"

#include <cxxabi.h>
#include <unwind.h>

#include <cstdlib>
#include <exception>

namespace fnrt::fault::fault_internal {
namespace {

// Whether the address lies in one of the C++ runtime's routines that hand an
// exception to the unwinder. The unwinder's own table of functions says
// where each begins, whether or not the executable keeps symbols.
void* EnclosingFunction(const CodeAddress& frame) {
  return _Unwind_FindEnclosingFunction(reinterpret_cast<void*>(frame.lookup()));
}

bool InRaiseRoutine(const CodeAddress& frame) {
  void* const start = EnclosingFunction(frame);
  if (start == nullptr) return false;
  void (*const rethrow)(std::exception_ptr) = &std::rethrow_exception;
  return start == reinterpret_cast<void*>(&abi::__cxa_throw) ||
         start == reinterpret_cast<void*>(&abi::__cxa_rethrow) || start == reinterpret_cast<void*>(rethrow);
}

}  // namespace

int FirstFrameOfTheFault(const CodeAddress* frames, int count, std::uintptr_t fault_pc) {
  if (fault_pc != 0) {
    for (int k = 0; k < count; ++k) {
      if (frames[k].pc == fault_pc) return k;
    }
    return 0;
  }
  int first = 0;
  while (first < count && InRaiseRoutine(frames[first])) ++first;
  return first;
}

int FirstFrameAfterAbort(const CodeAddress* frames, int count) {
  void (*const abort_routine)() = &std::abort;
  for (int k = 0; k < count; ++k) {
    if (EnclosingFunction(frames[k]) == reinterpret_cast<void*>(abort_routine))
      return k + 1 < count ? k + 1 : 0;
  }
  for (int k = 0; k < count; ++k) {
    if (frames[k].exact) return k;
  }
  return 0;
}

}  // namespace fnrt::fault::fault_internal
