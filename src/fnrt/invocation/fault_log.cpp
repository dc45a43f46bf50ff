#include "fnrt/invocation/fault_log.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "fnrt/base/signal_safe_writer.h"
#include "fnrt/base/utc_timestamp.h"
#include "fnrt/fault/abort_report.h"
#include "fnrt/invocation/current_call.h"
#include "fnrt/invocation/handler_log.h"
#include "fnrt/invocation/internal/log_text.h"
#include "fnrt/invocation/log_capture.h"
#include "fnrt/json/writer.h"

// Every function links this file (the invocation service asks whether faults
// are logged), so it is built for size, formats without fmt, and reaches the
// handler log and the capture of log lines only through weak references: a
// function that never logs links neither the log nor fmt, and its fault
// lines go straight to standard error in the same format; only a test on the
// harness links the capture.

namespace fnrt::invocation {
HandlerLog& ProcessHandlerLog() __attribute__((weak));
bool CapturingLogLines() __attribute__((weak));
void CaptureLogLine(LogLevel level, std::string_view message, std::span<const CapturedLogField> fields)
    __attribute__((weak));
}  // namespace fnrt::invocation

namespace fnrt::invocation {
namespace {

constinit std::atomic<bool> fault_log_on{false};

using log_internal::EqualsIgnoringCase;

// A line being put together. Faults are rare and every function carries this
// code, so it is built for size: each piece is one call.
class LineText {
 public:
  explicit LineText(std::size_t expected) { text_.reserve(expected); }

  [[gnu::noinline]] LineText& operator<<(std::string_view piece) {
    text_.append(piece);
    return *this;
  }

  // The decimal digits of `value`.
  [[gnu::noinline]] LineText& Number(long long value) {
    char digits[24];
    std::size_t at = sizeof digits;
    unsigned long long rest = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : value;
    do {
      digits[--at] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    } while (rest != 0);
    if (value < 0) digits[--at] = '-';
    return *this << std::string_view(digits + at, sizeof digits - at);
  }

  // A JSON string of `piece`; null for none.
  [[gnu::noinline]] LineText& Json(std::optional<std::string_view> piece) {
    if (!piece) return *this << "null";
    (void)json::AppendJsonString(*piece, text_);
    return *this;
  }

  // `piece` on one line, its control bytes escaped, as the handler log writes
  // a message.
  [[gnu::noinline]] LineText& OnOneLine(std::string_view piece) {
    log_internal::AppendOneLine(text_, piece);
    return *this;
  }

  // " key=value", as the handler log writes a text field.
  [[gnu::noinline]] LineText& Field(std::string_view key, std::string_view value) {
    text_ += ' ';
    log_internal::AppendTextToken(text_, key);
    text_ += '=';
    log_internal::AppendTextToken(text_, value);
    return *this;
  }

  // "2026-12-21T11:23:57.123Z", as the handler log stamps its lines.
  [[gnu::noinline]] LineText& Time(std::chrono::system_clock::time_point when) {
    base::AppendUtcTimestamp(text_, when);
    return *this;
  }

  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

void LogAbort(const fault::FaultReport& report) { LogFault(CurrentRequestId(), report); }

// FNRT_LOG_FORMAT as the handler log reads it, for a function that has none.
// Read only once the fault log is on: a function that never logs and logs no
// faults reads no FNRT_LOG_* setting but FNRT_LOG_FAULTS.
LogFormat FormatWithoutHandlerLog() {
  static const LogFormat format = [] {
    const char* value = std::getenv(kLogFormatVariable);
    return value != nullptr && EqualsIgnoringCase(value, "json") ? LogFormat::kJson : LogFormat::kText;
  }();
  return format;
}

// The setting is read once, at start.
[[maybe_unused]] const bool kReadAtStart = [] {
  if (FaultLogSettingOn(std::getenv(kLogFaultsVariable))) SetFaultLog(true);
  return true;
}();

}  // namespace

bool FaultLogSettingOn(const char* value) {
  if (value == nullptr) return false;
  for (std::string_view on : {"1", "true", "on", "yes"}) {
    if (EqualsIgnoringCase(value, on)) return true;
  }
  return false;
}

bool FaultLogOn() { return fault_log_on.load(std::memory_order_relaxed); }

void SetFaultLog(bool on) {
  if (on && &ProcessHandlerLog == nullptr) (void)FormatWithoutHandlerLog();
  fault_log_on.store(on, std::memory_order_relaxed);
  fault::ReportAbortsTo(on ? &LogAbort : nullptr);
}

std::string JoinedFrames(const fault::FaultReport& report) {
  LineText joined(48 * report.frames.size());
  const char* separator = "";
  for (const fault::StackFrame& frame : report.frames) {
    (joined << separator << frame.label << " (" << frame.path << ":").Number(frame.line) << ")";
    separator = ", ";
  }
  return joined.Take();
}

std::string FormatFaultLine(LogFormat format, std::chrono::system_clock::time_point when,
                            std::optional<std::string_view> request_id, const fault::FaultReport& report) {
  LineText line(128 + report.message.size() + 64 * report.frames.size());
  if (format == LogFormat::kJson) {
    (line << R"({"time":")").Time(when) << R"(","level":"ERROR","request_id":)";
    (line.Json(request_id) << R"(,"message":)").Json(report.message) << R"(,"error_type":)";
    line.Json(report.type) << R"(,"stack_trace":[)";
    const char* separator = "";
    for (const fault::StackFrame& frame : report.frames) {
      (line << separator << R"({"label":)").Json(frame.label) << R"(,"path":)";
      (line.Json(frame.path) << R"(,"line":)").Number(frame.line) << "}";
      separator = ",";
    }
    line << "]}\n";
  } else {
    line.Time(when) << " ERROR ";
    (line.OnOneLine(request_id && !request_id->empty() ? *request_id : "-") << " ").OnOneLine(report.message);
    line.Field("error_type", report.type).Field("stack_trace", JoinedFrames(report)) << "\n";
  }
  return line.Take();
}

void HandlerLog::WriteFault(std::optional<std::string_view> request_id, const fault::FaultReport& report) {
  const std::string line = FormatFaultLine(settings_.format, clock_(), request_id, report);
  std::lock_guard lock(writing_);
  (void)base::WriteFully(fd_, line);
}

void LogFault(std::optional<std::string_view> request_id, const fault::FaultReport& report) {
  if (&CapturingLogLines != nullptr && CapturingLogLines()) {
    const std::string trace = JoinedFrames(report);
    const std::array<CapturedLogField, 2> fields{{{"error_type", report.type}, {"stack_trace", trace}}};
    CaptureLogLine(LogLevel::kError, report.message, fields);
  }
  if (&ProcessHandlerLog != nullptr) {
    ProcessHandlerLog().WriteFault(request_id, report);
    return;
  }
  static std::mutex writing;
  const std::string line =
      FormatFaultLine(FormatWithoutHandlerLog(), std::chrono::system_clock::now(), request_id, report);
  std::lock_guard lock(writing);
  (void)base::WriteFully(STDERR_FILENO, line);
}

}  // namespace fnrt::invocation
