#pragma once

namespace fnrt::server {

// Sets the process's signal dispositions: SIGPIPE is ignored, so a write to a
// connection its peer has closed fails with EPIPE instead of ending the
// process; SIGHUP, SIGINT and SIGTERM get their default disposition and are
// unblocked, so each ends the process at once, with no output. Dispositions
// and masks are inherited across exec (a shell starts a background job with
// SIGINT ignored), hence they are set explicitly. Call before any thread is
// started, so that every thread inherits the mask.
void SetUpProcessSignals();

}  // namespace fnrt::server
