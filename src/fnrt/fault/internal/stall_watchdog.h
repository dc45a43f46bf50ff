#pragma once

// A bound on work done inside a fault's signal handler that is not safe
// there in general (naming frames, writing a log line: both allocate and may
// wait for a lock the interrupted code held).

namespace fnrt::fault::fault_internal {

// How long such work may take before the process ends without it.
inline constexpr unsigned kStallSeconds = 5;

// Arms a one-shot alarm: if the calling code has not ended the process within
// kStallSeconds, `on_stall` runs as the SIGALRM handler on whichever thread
// takes the alarm, and must end the process. Async-signal-safe.
void EndIfStalled(void (*on_stall)(int));

}  // namespace fnrt::fault::fault_internal
