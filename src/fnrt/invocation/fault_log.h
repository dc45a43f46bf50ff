#pragma once

// The opt-in fault log: a handler that ends by a fault inside a call (an
// exception or a hardware fault, answered with an error record) or by an
// abort writes one ERROR line through the handler log, naming the call's
// request id, the fault's message, its type and its trace:
//
//   2026-12-21T11:23:57.123Z ERROR req-42 went wrong error_type=runtime_error stack_trace="CatchFaults
//   (fault/fault_catcher.h:54), Check (check.cpp:12), ..."
//   {"time":"...","level":"ERROR","request_id":"req-42","message":"went wrong","error_type":"runtime_error",
//    "stack_trace":[{"label":"CatchFaults","path":"fault/fault_catcher.h","line":54},...]}
//
// Off by default: a fault answered with an error record is the caller's to
// report, and the process writes nothing per call unless asked. On with
// FNRT_LOG_FAULTS (1, true, on or yes, in any case; read once, at start) or
// with SetFaultLog(true). An abort, which is not caught, is logged first and
// then ends the process by SIGABRT as it would anyway.
//
// In text the type and the joined frames are key=value fields, escaped as
// the handler log's are. The line carries none of the call's own fields
// (SetCallFields): the call has ended, and they with it, when the fault is
// caught. A function without the handler log reads FNRT_LOG_FORMAT for this
// line only once the fault log is on.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "fnrt/fault/fault_report.h"
#include "fnrt/invocation/handler_log.h"

namespace fnrt::invocation {

inline constexpr const char* kLogFaultsVariable = "FNRT_LOG_FAULTS";

// Whether a value of FNRT_LOG_FAULTS turns the fault log on; null (unset)
// and any other value leave it off, unreported.
bool FaultLogSettingOn(const char* value);

// Whether faults are logged.
bool FaultLogOn();

// Turns the fault log on or off for the whole process from now on.
void SetFaultLog(bool on);

// Writes the fault's line, at ERROR, through the process's handler log when
// the function has one (it logs), else in the same format straight to
// standard error; and captures it (log_capture.h) as the fault's message with
// the fields error_type and stack_trace. `request_id` is the call's.
void LogFault(std::optional<std::string_view> request_id, const fault::FaultReport& report);

// The fault log's line, as LogFault writes it in `format`.
std::string FormatFaultLine(LogFormat format, std::chrono::system_clock::time_point when,
                            std::optional<std::string_view> request_id, const fault::FaultReport& report);

// The frames of a trace in one line: "Label (path:line), ...".
std::string JoinedFrames(const fault::FaultReport& report);

}  // namespace fnrt::invocation
