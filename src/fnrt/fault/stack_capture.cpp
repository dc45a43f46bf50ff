#include "fnrt/fault/stack_capture.h"

#include <unwind.h>

namespace fnrt::fault {
namespace {

struct Walk {
  CodeAddress* out;
  int capacity;
  int skip;
  int count;
};

_Unwind_Reason_Code Visit(_Unwind_Context* context, void* arg) {
  Walk& walk = *static_cast<Walk*>(arg);
  int before_instruction = 0;
  const std::uintptr_t pc = _Unwind_GetIPInfo(context, &before_instruction);
  if (pc == 0) return _URC_END_OF_STACK;
  if (walk.skip > 0) {
    --walk.skip;
    return _URC_NO_REASON;
  }
  if (walk.count >= walk.capacity) return _URC_END_OF_STACK;
  walk.out[walk.count++] = CodeAddress{pc, before_instruction != 0};
  return _URC_NO_REASON;
}

}  // namespace

[[gnu::noinline]] int CaptureStack(CodeAddress* out, int capacity, int skip) {
  // The first frame the walk reports is this function's own.
  Walk walk{out, capacity, skip + 1, 0};
  _Unwind_Backtrace(&Visit, &walk);
  // Keep this frame from being folded into the caller's by a tail call.
  asm volatile("" ::: "memory");
  return walk.count;
}

}  // namespace fnrt::fault
