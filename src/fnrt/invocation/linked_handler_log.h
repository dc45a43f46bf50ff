#pragma once

// Whether the program carries the handler log, and how it writes, for the
// process log to write the runtime's lines alike.

namespace fnrt::invocation {

// True when the handler log writes JSON lines (FNRT_LOG_FORMAT=json).
// Defined beside the handler log, which a program carries only when it logs;
// declared weak, so that asking does not bring the handler log in: in a
// program that never logs the function is absent (its address null) and no
// FNRT_LOG_* setting of the handler log is read.
[[gnu::weak]] bool HandlerLogWritesJson();

}  // namespace fnrt::invocation
