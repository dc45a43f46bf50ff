#pragma once

namespace server {

// Brings up the process-wide facilities before anything listens, in this
// order: signal dispositions, fault handlers, the process log (and its time
// zone), the listen backlog, the call framing's service registry, the Lambda
// environment settings. Call once, first thing in the process.
void BringUpProcess();

}  // namespace server
