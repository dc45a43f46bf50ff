#include "fnrt/fault/internal/fatal_report.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <exception>
#include <string>

#include "fnrt/base/signal_safe_writer.h"
#include "fnrt/fault/hardware_fault.h"
#include "fnrt/fault/internal/exception_description.h"
#include "fnrt/fault/internal/machinery_frames.h"
#include "fnrt/fault/internal/report_stack.h"
#include "fnrt/fault/internal/stall_watchdog.h"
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

// The one report the process writes before it ends. A second fault on the
// reporting thread (inside the symbolizer, say) or the watchdog's alarm
// finishes it from `next` with bare addresses; a fault on another thread
// meanwhile waits for the end.
struct FatalReport {
  std::atomic<pid_t> reporter{0};
  std::atomic<int> next{0};
  int count = 0;
  CodeAddress frames[kReportFrames];
};
constinit FatalReport report;

// The frames not yet written, as bare addresses; then the end.
[[noreturn]] void FinishWithAddresses(const char* why) {
  WriteToStandardError(why);
  for (int k = report.next.load(); k < report.count; ++k) {
    WriteToStandardError("  ");
    WriteToStandardError(HexText(report.frames[k].pc).view());
    WriteToStandardError("\n");
  }
  _exit(kFaultExitStatus);
}

void OnNamingStalled(int) { FinishWithAddresses("  (naming the frames took too long; the rest unnamed)\n"); }

// Makes the calling thread the reporter. A thread that faults again while it
// reports finishes the report without names; any other waits for the
// reporter to end the process.
void BecomeReporter() {
  const pid_t self = gettid();
  pid_t none = 0;
  if (report.reporter.compare_exchange_strong(none, self)) return;
  if (none == self) FinishWithAddresses("  (fault while naming the frames; the rest unnamed)\n");
  for (;;) pause();
}

// The lines of one frame, gathered so that they leave in one write; what
// does not fit is cut.
class FrameLines {
 public:
  [[gnu::noinline]] FrameLines& operator<<(std::string_view piece) {
    const std::size_t room = sizeof text_ - size_;
    const std::size_t taken = piece.size() < room ? piece.size() : room;
    piece.copy(text_ + size_, taken);
    size_ += taken;
    return *this;
  }
  FrameLines& operator<<(int number) {
    char digits[12];
    std::size_t at = sizeof digits;
    unsigned rest = number < 0 ? 0U - static_cast<unsigned>(number) : static_cast<unsigned>(number);
    do {
      digits[--at] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    } while (rest != 0);
    if (number < 0) digits[--at] = '-';
    return *this << std::string_view(digits + at, sizeof digits - at);
  }
  void Write() const { WriteToStandardError(std::string_view(text_, size_)); }

 private:
  char text_[1024];
  std::size_t size_ = 0;
};

// Writes report.frames[report.next..count) below a report line, each named
// with its source file and line where the symbol reader gives them.
void WriteNamedFrames() {
  // The fault may have come while this thread held the allocator's lock,
  // which the symbolizer would then wait for in vain.
  EndIfStalled(&OnNamingStalled);
  for (int k = report.next.load(); k < report.count; ++k) {
    report.next.store(k);
    SourceLocation location;
    FrameLines lines;
    if (TryResolve(report.frames[k], location) && !location.symbol.empty()) {
      lines << "  " << QualifiedFunctionName(location.symbol) << "\n      "
            << (location.path.empty() ? std::string_view("?") : location.path) << ":" << location.line
            << "\n";
    } else {
      lines << "  " << HexText(report.frames[k].pc).view() << "\n";
    }
    lines.Write();
  }
  report.next.store(report.count);
}

void WriteNamedStack(int first) {
  WriteToStandardError("stack:\n");
  report.next.store(first);
  RunOnReportStack(&WriteNamedFrames);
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
  BecomeReporter();
  report.count = CaptureStack(report.frames, kReportFrames, skip + 1);
  WriteToStandardError(std::string("fatal fault: ").append(what).append("\n"));
  WriteNamedStack(0);
  _exit(kFaultExitStatus);
}

[[noreturn]] void ReportFaultSignalAndExit(int signal, const siginfo_t* info, const void* pc) {
  BecomeReporter();
  WriteToStandardError("fatal fault: ");
  WriteToStandardError(DescribeFaultSignal(signal, info->si_code));
  WriteToStandardError(" [");
  WriteToStandardError(FaultSignalName(signal));
  WriteToStandardError("] at address ");
  WriteToStandardError(HexText(reinterpret_cast<std::uintptr_t>(info->si_addr)).view());
  WriteToStandardError(", instruction ");
  WriteToStandardError(HexText(reinterpret_cast<std::uintptr_t>(pc)).view());
  WriteToStandardError("\n");
  report.count = CaptureStack(report.frames, kReportFrames, 0);
  // From the faulting instruction: the handler's frames are not the fault's.
  WriteNamedStack(FirstFrameOfTheFault(report.frames, report.count, reinterpret_cast<std::uintptr_t>(pc)));
  _exit(kFaultExitStatus);
}

void InstallTerminateReport() { std::set_terminate(&OnTerminate); }

}  // namespace fnrt::fault::fault_internal
