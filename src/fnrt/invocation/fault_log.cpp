#include "fnrt/invocation/fault_log.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "fnrt/base/signal_safe_writer.h"
#include "fnrt/fault/abort_report.h"
#include "fnrt/invocation/current_call.h"
#include "fnrt/invocation/handler_log.h"
#include "fnrt/invocation/log_capture.h"
#include "fnrt/json/writer.h"

// Every function links this file (the invocation service asks whether faults
// are logged), so it formats without fmt and reaches the handler log only
// through a weak reference: a function that never logs links neither, nor
// their line tables, and its fault lines go straight to standard error in
// the same format.

namespace fnrt::invocation {
HandlerLog& ProcessHandlerLog() __attribute__((weak));
}  // namespace fnrt::invocation

namespace fnrt::invocation {
namespace {

constinit std::atomic<bool> fault_log_on{false};

bool EqualsIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != lower[i]) return false;
  }
  return true;
}

void AppendNumber(std::string& out, long long value, int width) {
  char digits[24];
  int n = 0;
  const bool negative = value < 0;
  unsigned long long rest = negative ? 0ULL - static_cast<unsigned long long>(value) : value;
  do {
    digits[n++] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest != 0 || n < width);
  if (negative) out.push_back('-');
  while (n > 0) out.push_back(digits[--n]);
}

// "2026-12-21T11:23:57.123Z", as the handler log stamps its lines.
void AppendTime(std::string& out, std::chrono::system_clock::time_point when) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  const std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
  std::tm parts{};
  gmtime_r(&whole, &parts);
  AppendNumber(out, static_cast<long long>(parts.tm_year) + 1900, 4);
  out.push_back('-');
  AppendNumber(out, parts.tm_mon + 1, 2);
  out.push_back('-');
  AppendNumber(out, parts.tm_mday, 2);
  out.push_back('T');
  AppendNumber(out, parts.tm_hour, 2);
  out.push_back(':');
  AppendNumber(out, parts.tm_min, 2);
  out.push_back(':');
  AppendNumber(out, parts.tm_sec, 2);
  out.push_back('.');
  AppendNumber(out, std::chrono::duration_cast<std::chrono::milliseconds>(when - seconds).count(), 3);
  out.push_back('Z');
}

// A text line stays one line: line breaks in the fault's words are escaped.
void AppendOnOneLine(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else {
      out.push_back(c);
    }
  }
}

void LogAbort(const fault::FaultReport& report) { LogFault(CurrentRequestId(), report); }

// FNRT_LOG_FORMAT as the handler log reads it, for a function that has none.
LogFormat FormatFromEnvironment() {
  const char* format = std::getenv(kLogFormatVariable);
  return format != nullptr && EqualsIgnoringCase(format, "json") ? LogFormat::kJson : LogFormat::kText;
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
  fault_log_on.store(on, std::memory_order_relaxed);
  fault::ReportAbortsTo(on ? &LogAbort : nullptr);
}

std::string JoinedFrames(const fault::FaultReport& report) {
  std::string joined;
  for (const fault::StackFrame& frame : report.frames) {
    if (!joined.empty()) joined.append(", ");
    joined.append(frame.label).append(" (").append(frame.path).push_back(':');
    AppendNumber(joined, frame.line, 1);
    joined.push_back(')');
  }
  return joined;
}

std::string FormatFaultLine(LogFormat format, std::chrono::system_clock::time_point when,
                            std::optional<std::string_view> request_id, const fault::FaultReport& report) {
  std::string line;
  line.reserve(128 + report.message.size() + 64 * report.frames.size());
  if (format == LogFormat::kJson) {
    line.append(R"({"time":")");
    AppendTime(line, when);
    line.append(R"(","level":"ERROR","request_id":)");
    if (request_id) {
      (void)json::AppendJsonString(*request_id, line);
    } else {
      line.append("null");
    }
    line.append(R"(,"message":)");
    (void)json::AppendJsonString(report.message, line);
    line.append(R"(,"error_type":)");
    (void)json::AppendJsonString(report.type, line);
    line.append(R"(,"stack_trace":[)");
    for (std::size_t k = 0; k < report.frames.size(); ++k) {
      const fault::StackFrame& frame = report.frames[k];
      line.append(k == 0 ? R"({"label":)" : R"(,{"label":)");
      (void)json::AppendJsonString(frame.label, line);
      line.append(R"(,"path":)");
      (void)json::AppendJsonString(frame.path, line);
      line.append(R"(,"line":)");
      AppendNumber(line, frame.line, 1);
      line.push_back('}');
    }
    line.append("]}\n");
    return line;
  }
  AppendTime(line, when);
  line.append(" ERROR ");
  line.append(request_id && !request_id->empty() ? *request_id : "-");
  line.append(" fault: ");
  AppendOnOneLine(line, report.message);
  line.append(" (");
  AppendOnOneLine(line, report.type);
  line.append("); trace: ");
  AppendOnOneLine(line, JoinedFrames(report));
  line.push_back('\n');
  return line;
}

void HandlerLog::WriteFault(std::optional<std::string_view> request_id, const fault::FaultReport& report) {
  const std::string line = FormatFaultLine(settings_.format, clock_(), request_id, report);
  std::lock_guard lock(writing_);
  (void)base::WriteFully(fd_, line);
}

void LogFault(std::optional<std::string_view> request_id, const fault::FaultReport& report) {
  if (CapturingLogLines()) {
    CaptureLogLine({LogLevel::kError,
                    report.message,
                    {{"error_type", report.type}, {"stack_trace", JoinedFrames(report)}}});
  }
  if (&ProcessHandlerLog != nullptr) {
    ProcessHandlerLog().WriteFault(request_id, report);
    return;
  }
  static const LogFormat format = FormatFromEnvironment();
  static std::mutex writing;
  const std::string line = FormatFaultLine(format, std::chrono::system_clock::now(), request_id, report);
  std::lock_guard lock(writing);
  (void)base::WriteFully(STDERR_FILENO, line);
}

}  // namespace fnrt::invocation
