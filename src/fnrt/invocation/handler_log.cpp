#include "fnrt/invocation/handler_log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "fnrt/base/signal_safe_writer.h"
#include "fnrt/invocation/current_call.h"
#include "fnrt/invocation/log_capture.h"
#include "fnrt/json/writer.h"

namespace fnrt::invocation {
namespace {

bool EqualsIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// "2026-12-21T11:23:57.123Z"
void AppendTime(std::string& out, std::chrono::system_clock::time_point when) {
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(when);
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  const auto fraction = (millis.time_since_epoch() % std::chrono::seconds(1)).count();
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z",
                 static_cast<long long>(parts.tm_year) + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                 parts.tm_min, parts.tm_sec, fraction < 0 ? fraction + 1000 : fraction);
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  return "INFO";
}

HandlerLogSettings HandlerLogSettings::Read(const FunctionEnvironment::Lookup& lookup) {
  HandlerLogSettings settings;
  if (const char* level = lookup(kLogLevelVariable)) {
    for (LogLevel candidate : {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn, LogLevel::kError}) {
      std::string lower(LogLevelName(candidate));
      for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
      if (EqualsIgnoringCase(level, lower)) settings.minimum = candidate;
    }
  }
  if (const char* format = lookup(kLogFormatVariable)) {
    if (EqualsIgnoringCase(format, "json")) settings.format = LogFormat::kJson;
  }
  return settings;
}

HandlerLog::HandlerLog(int fd, HandlerLogSettings settings, Clock clock)
    : fd_(fd), settings_(settings), clock_(std::move(clock)) {}

std::string HandlerLog::FormatLine(std::chrono::system_clock::time_point when, LogLevel level,
                                   std::optional<std::string_view> request_id,
                                   std::string_view message) const {
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string line;
  line.reserve(64 + message.size() + (request_id ? request_id->size() : 0));
  if (settings_.format == LogFormat::kJson) {
    line.append(R"({"time":")");
    AppendTime(line, when);
    line.append(R"(","level":")").append(LogLevelName(level)).append(R"(","request_id":)");
    if (request_id) {
      (void)json::AppendJsonString(*request_id, line);
    } else {
      line.append("null");
    }
    line.append(R"(,"message":)");
    (void)json::AppendJsonString(message, line);
    line.append("}\n");
  } else {
    AppendTime(line, when);
    line.push_back(' ');
    line.append(LogLevelName(level)).push_back(' ');
    line.append(request_id && !request_id->empty() ? *request_id : "-").push_back(' ');
    line.append(message).push_back('\n');
  }
  return line;
}

void HandlerLog::Write(LogLevel level, std::string_view message) {
  if (!Enabled(level)) return;
  WriteLine(level, message);
}

void HandlerLog::WriteFormatted(LogLevel level, fmt::string_view format, fmt::format_args args) {
  fmt::memory_buffer message;
  fmt::vformat_to(std::back_inserter(message), format, args);
  WriteLine(level, std::string_view(message.data(), message.size()));
}

void HandlerLog::WriteLine(LogLevel level, std::string_view message) {
  const std::string line = FormatLine(clock_(), level, CurrentRequestId(), message);
  if (CapturingLogLines())
    CaptureLogLine(level, message.substr(0, message.size() - message.ends_with('\n')), {});
  std::lock_guard lock(writing_);
  // One write(2) per line; a failure has nowhere left to be reported.
  (void)base::WriteFully(fd_, line);
}

HandlerLog& ProcessHandlerLog() {
  static HandlerLog log(STDERR_FILENO,
                        HandlerLogSettings::Read([](const char* name) { return std::getenv(name); }),
                        [] { return std::chrono::system_clock::now(); });
  return log;
}

namespace {
// The settings are read at start, before main, in a program that logs at all.
[[maybe_unused]] const HandlerLog& kReadAtStart = ProcessHandlerLog();
}  // namespace

}  // namespace fnrt::invocation
