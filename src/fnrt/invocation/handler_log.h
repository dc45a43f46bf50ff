#pragma once

// The handler log: what a function's own code writes about its work, one line
// per message on standard error, stamped with the UTC time to the
// millisecond, the level and the request id of the call the writing thread
// is serving. Lines are either text
//
//   2026-12-21T11:23:57.123Z INFO req-42 charged 3 items
//
// ("-" in place of the request id outside a call or when it is empty) or, with
// FNRT_LOG_FORMAT=json, one JSON object each
//
//   {"time":"2026-12-21T11:23:57.123Z","level":"INFO","request_id":"req-42","message":"charged 3 items"}
//
// (request_id null outside a call). Messages below the minimum level
// (FNRT_LOG_LEVEL: debug, info, warn or error; info by default) are dropped
// before anything is formatted. Both settings are read once, at start. This
// log is the handler's alone: the runtime's own lines go to the process log,
// in its format, and never through here.

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fnrt/fault/fault_report.h"
#include "fnrt/invocation/function_environment.h"

namespace fnrt::invocation {

enum class LogLevel : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };
enum class LogFormat { kText, kJson };

inline constexpr const char* kLogLevelVariable = "FNRT_LOG_LEVEL";
inline constexpr const char* kLogFormatVariable = "FNRT_LOG_FORMAT";

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LogLevelName(LogLevel level);

struct HandlerLogSettings {
  LogLevel minimum = LogLevel::kInfo;
  LogFormat format = LogFormat::kText;

  // From FNRT_LOG_LEVEL (debug, info, warn or error, in any case) and
  // FNRT_LOG_FORMAT (text or json, in any case); an unset or unknown value
  // keeps the default, info and text, and is not reported: the runtime writes
  // nothing on a normal start.
  static HandlerLogSettings Read(const FunctionEnvironment::Lookup& lookup);
};

class HandlerLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // A log writing to `fd` (not owned), stamping lines with `clock`.
  HandlerLog(int fd, HandlerLogSettings settings, Clock clock);
  HandlerLog(const HandlerLog&) = delete;
  HandlerLog& operator=(const HandlerLog&) = delete;

  bool Enabled(LogLevel level) const { return level >= settings_.minimum; }
  const HandlerLogSettings& settings() const { return settings_; }

  // Formats `format` with `args` (fmt's syntax, checked at compile time) and
  // writes the line, unless `level` is below the minimum: then nothing is
  // formatted.
  template <class... Args>
  void Log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
    if (!Enabled(level)) return;
    WriteFormatted(level, format, fmt::make_format_args(args...));
  }

  // Writes `message` as it stands, unless `level` is below the minimum.
  void Write(LogLevel level, std::string_view message);

  // The line for `message`: one trailing newline of the message is dropped
  // and exactly one ends the line. The request id is the call's, or nothing
  // outside a call.
  std::string FormatLine(std::chrono::system_clock::time_point when, LogLevel level,
                         std::optional<std::string_view> request_id, std::string_view message) const;

  // Writes the fault log's line of a fault (fault_log.h) at ERROR, whatever
  // the minimum level, in this log's format and under its lock.
  void WriteFault(std::optional<std::string_view> request_id, const fault::FaultReport& report);

 private:
  void WriteFormatted(LogLevel level, fmt::string_view format, fmt::format_args args);
  void WriteLine(LogLevel level, std::string_view message);

  const int fd_;
  const HandlerLogSettings settings_;
  const Clock clock_;
  std::mutex writing_;  // one line at a time, so lines never interleave
};

// The process's handler log: standard error, with the settings the
// environment gave at start. Made when the program starts, before main, in a
// program that logs at all; a function that never logs carries none of it.
HandlerLog& ProcessHandlerLog();

}  // namespace fnrt::invocation
