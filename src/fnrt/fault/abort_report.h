#pragma once

// Telling of an abort (std::abort, a failed assert) raised inside a call just
// before it ends the process by SIGABRT, as it would anyway: an abort is not
// caught, but whoever watches the process may want to know which call it
// ended.

#include "fnrt/fault/fault_report.h"

namespace fnrt::fault {

// Called on the aborting thread, inside its SIGABRT handler, with the abort's
// report: the message "abort called", the type "Abort" and the stack from the
// code that called abort outward. It may allocate and take locks; if the
// process has not ended within a few seconds (the abort came from inside the
// allocator, holding its lock), it ends by SIGABRT without the rest.
using AbortObserver = void (*)(const FaultReport& report);

// From now on, an abort this process raises on a thread whose fault catcher
// is armed is first told to `observer`, once per process; then the process
// ends by SIGABRT. Null stops the telling. Aborts on other threads, and a
// SIGABRT sent by another process, end it as before, untold.
void ReportAbortsTo(AbortObserver observer);

}  // namespace fnrt::fault
