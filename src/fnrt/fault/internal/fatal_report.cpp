/*
 * Writes the last report of a dying process to standard error by two routes. ReportAndExit, in
 * which OnTerminate also ends, builds strings and resolves symbols; ReportFaultSignalAndExit
 * writes small pieces and raw addresses, because it runs inside a signal handler. Both leave
 * through _exit, so no atexit handlers or static destructors run.
 */
#include "fnrt/fault/internal/fatal_report.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <string>

#include "fnrt/base/signal_safe_writer.h"
#include "fnrt/fault/hardware_fault.h"
#include "fnrt/fault/internal/exception_description.h"
#include "fnrt/fault/internal/thread_fault_state.h"
#include "fnrt/fault/stack_capture.h"
#include "fnrt/fault/stack_frames.h"
#include "fnrt/fault/symbolizer.h"

namespace fnrt::fault::fault_internal {
namespace {

using base::HexText;
using base::WriteToStandardError;

// Frames listed in a fault report that ends the process.
constexpr int kReportFrames = 64;

// Writes the stack of the calling thread, resolved where the symbol reader is
// free, below a report line.
void WriteResolvedStack(int skip) {
  CodeAddress frames[kReportFrames];
  // Each layer adds one for its own frame: ReportAndExit called with 0 passes 1, which becomes 2
  // here, so the list starts at ReportAndExit's caller.
  const int count = CaptureStack(frames, kReportFrames, skip + 1);
  WriteToStandardError("stack:\n");
  for (int k = 0; k < count; ++k) {
    std::string line = "  ";
    SourceLocation location;
    // A frame without a symbol still gets a line, as its bare address.
    if (TryResolve(frames[k], location) && !location.symbol.empty()) {
      line += QualifiedFunctionName(location.symbol);
      line += "\n      ";
      line += location.path.empty() ? "?" : location.path;
      line += ':';
      line += std::to_string(location.line);
    } else {
      line += HexText(frames[k].pc).view();
    }
    line += '\n';
    WriteToStandardError(line);
  }
}

[[noreturn]] void OnTerminate() {
  ThreadFaultState& state = tls_state;
  // With the depth at zero, a hardware fault while this report is being built goes to
  // ReportFaultSignalAndExit instead of being thrown as a HardwareFault.
  state.armed = 0;  // nothing raised from here on is a fault of an invocation
  std::string what = "terminate called without an active C++ exception";
  // For an exception raised by foreign code current_exception is null, so the text above stands.
  if (std::current_exception() != nullptr) {
    const FaultValue value = DescribeHandledException();
    what = "uncaught fault of type " + value.type + ": " + value.message;
  }
  ReportAndExit(what, 0);
}

}  // namespace

[[noreturn]] void ReportAndExit(std::string_view what, int skip) {
  WriteToStandardError(std::string("fatal fault: ").append(what).append("\n"));
  WriteResolvedStack(skip + 1);
  _exit(kFaultExitStatus);
}

[[noreturn]] void ReportFaultSignalAndExit(int signal, const siginfo_t* info, const void* pc) {
  WriteToStandardError("fatal fault: ");
  WriteToStandardError(DescribeFaultSignal(signal, info->si_code));
  WriteToStandardError(" [");
  WriteToStandardError(FaultSignalName(signal));
  WriteToStandardError("] at address ");
  WriteToStandardError(HexText(reinterpret_cast<std::uintptr_t>(info->si_addr)).view());
  WriteToStandardError(", instruction ");
  WriteToStandardError(HexText(reinterpret_cast<std::uintptr_t>(pc)).view());
  WriteToStandardError("\nstack:\n");
  CodeAddress frames[kReportFrames];
  void* pcs[kReportFrames];
  const int count = CaptureStack(frames, kReportFrames, 0);
  for (int k = 0; k < count; ++k) pcs[k] = reinterpret_cast<void*>(frames[k].pc);
  // backtrace_symbols would return memory from malloc; this variant writes straight to the
  // descriptor.
  backtrace_symbols_fd(pcs, count, STDERR_FILENO);
  _exit(kFaultExitStatus);
}

void InstallTerminateReport() { std::set_terminate(&OnTerminate); }

}  // namespace fnrt::fault::fault_internal
