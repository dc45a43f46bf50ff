#pragma once

// A stack of its own for naming the frames of a report made in a signal
// handler: the symbolizer's first load needs far more than the alternate
// signal stack holds, and the thread's own stack may be the one that ran out.

namespace fnrt::fault::fault_internal {

// Runs body() on a fresh 1 MiB stack, mapped for the purpose and never
// unmapped (the caller is about to end the process), and returns when body
// does. When no stack can be mapped, body runs where the caller is. For one
// caller at a time; async-signal-safe as far as body is.
void RunOnReportStack(void (*body)());

}  // namespace fnrt::fault::fault_internal
