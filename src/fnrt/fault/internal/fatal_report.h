#pragma once

// Faults that end the process: those outside an armed catcher, exceptions that
// reach std::terminate, and the unwinds no catcher may stop. Each writes a
// report that begins "fatal fault: " and the stack below it to standard error,
// then ends the process at once with kFaultExitStatus.

#include <csignal>
#include <string_view>

namespace fnrt::fault::fault_internal {

inline constexpr int kFaultExitStatus = 2;

// Reports `what` with the stack of the calling thread, resolved to names and
// lines where the symbol reader is free, leaving out the caller's `skip`
// innermost frames. Not for signal handlers.
[[noreturn]] void ReportAndExit(std::string_view what, int skip);

// Reports a fault signal raised by the instruction at `pc`, with the stack as
// bare addresses. Only async-signal-safe calls: for the signal handler.
[[noreturn]] void ReportFaultSignalAndExit(int signal, const siginfo_t* info, const void* pc);

// Makes std::terminate report the exception being handled, if any, and end
// the process.
void InstallTerminateReport();

}  // namespace fnrt::fault::fault_internal
