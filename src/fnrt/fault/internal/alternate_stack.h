#pragma once

// Each thread's alternate signal stack, on which the fault handler and the
// unwinder's search for the catch run: a fault is handled even when the
// thread's own stack is exhausted.

namespace fnrt::fault::fault_internal {

// Gives the calling thread an alternate signal stack of its own and records
// where it lies in the thread's fault state. Does nothing when the thread has
// one already; a stack someone else put in (a sanitizer's) is used as it is.
// When no stack can be made, faults are still caught, short of an exhausted
// stack. The stack this makes is freed when the thread ends.
void PrepareAlternateStack();

}  // namespace fnrt::fault::fault_internal
