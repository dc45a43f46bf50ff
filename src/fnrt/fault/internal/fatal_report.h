#pragma once

// Faults that end the process: those outside an armed catcher, exceptions that
// reach std::terminate, and the unwinds no catcher may stop. Each writes a
// report that begins "fatal fault: " and the stack below it to standard error,
// each frame named with its source file and line, then ends the process at
// once with kFaultExitStatus.
//
// The report is written from the fault's signal handler too, where naming the
// frames (the symbolizer reads the executable and allocates) is not safe in
// general; it is made safe enough for a process that ends anyway. The header
// line is written first with async-signal-safe calls alone. One thread writes
// the one report; a fault on any other thread meanwhile waits for the end. The
// symbolizer's lock is only tried: if any thread holds it, the frames are
// bare addresses. A second fault on the reporting thread, inside the
// symbolizer say, finishes the report from the frame it was naming with bare
// addresses, and so does a watchdog alarm when naming stalls (the fault came
// while the thread held the allocator's lock); either way the process ends
// with kFaultExitStatus.

#include <csignal>
#include <string_view>

namespace fnrt::fault::fault_internal {

inline constexpr int kFaultExitStatus = 2;

// Reports `what` with the stack of the calling thread, resolved to names and
// lines where the symbol reader is free, leaving out the caller's `skip`
// innermost frames. Not for signal handlers.
[[noreturn]] void ReportAndExit(std::string_view what, int skip);

// Reports a fault signal raised by the instruction at `pc`, with the stack
// from that instruction outward: for the signal handler.
[[noreturn]] void ReportFaultSignalAndExit(int signal, const siginfo_t* info, const void* pc);

// Makes std::terminate report the exception being handled, if any, and end
// the process.
void InstallTerminateReport();

}  // namespace fnrt::fault::fault_internal
