#pragma once

// The opt-in shutdown hook: when SIGTERM arrives, the author's hook runs
// while the calls in flight go on, for at most its budget; then SIGTERM gets
// its default disposition and is raised again, so the process ends by
// SIGTERM as it does without a hook. A second SIGTERM ends it at once.
// SIGINT and SIGHUP are untouched and still end the process at once.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "fnrt/base/error.h"
#include "fnrt/server/process_log.h"

namespace fnrt::server {

// Blocks SIGTERM on the calling thread, so that every thread it starts from
// now on is born with it blocked and a SIGTERM waits for the watch. Call
// before any thread but the main one exists.
void HoldTermination();

// Starts the one thread that waits for SIGTERM (HoldTermination first). On
// the first it runs `hook` on a thread of its own and waits for it to
// return, for `budget` to pass or for a second SIGTERM, whichever comes
// first; then it ends the process by SIGTERM. A hook that fails (throws or
// faults) or outlasts its budget is reported in one line of `log`. The
// failure when the thread cannot be started: SIGTERM then still ends the
// process at once.
base::Error WatchTermination(std::function<void()> hook, std::chrono::milliseconds budget, ProcessLog& log);

// Runs `hook` with the fault catcher armed on the calling thread: the process
// log's line when it fails, "shutdown hook failed: <message> (<type>)", or
// empty when it returns.
std::string RunShutdownHook(const std::function<void()>& hook);

// "<what><message> (<type>)": the process log's line of a failed init step
// or shutdown hook.
std::string FailureLine(std::string_view what, std::string_view message, std::string_view type);

// The process log's line when a hook outlasts its budget.
std::string ShutdownHookOverranLine(std::chrono::milliseconds budget);

}  // namespace fnrt::server
