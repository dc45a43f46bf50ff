#pragma once

// The handler log: what a function's own code writes about its work, one line
// per message on standard error, stamped with the UTC time to the
// millisecond, the level and the request id of the call the writing thread
// is serving. Lines are either text
//
//   2026-12-21T11:23:57.123Z INFO req-42 charged 3 items sku=tea note="two words"
//
// ("-" in place of the request id outside a call or when it is empty) or, with
// FNRT_LOG_FORMAT=json, one JSON object each
//
//   {"time":"2026-12-21T11:23:57.123Z","level":"INFO","request_id":"req-42","message":"charged 3
//   items","sku":"tea","note":"two words"}
//
// (request_id null outside a call). A line may carry key-value fields, its
// own and those its call set for all its lines (SetCallFields; a line's own
// field replaces the call's of the same key). In text they follow the
// message as key=value, a value in double quotes when it is empty or holds a
// space, a double quote or a control byte (with \" \\ \n \r \t \xNN inside
// the quotes); in JSON they are members of the line's object, numbers and
// bools bare, and a key that is one of the line's own (time, level,
// request_id, message) is written with "field_" before it. A text line is
// one line whatever it holds: a newline or another control byte in the
// message or the request id is written escaped (\n, \r, \t, \xNN), and one
// trailing newline of the message is dropped.
//
// Messages below the minimum level (FNRT_LOG_LEVEL: debug, info, warn or
// error, in any case, with trace and verbose for debug and warning for warn;
// info by default) are dropped before anything is formatted. Both settings
// are read once, at start; a value that names nothing is reported in one
// WARN line at start, which names it and what is accepted, and the default
// holds. This log is the handler's alone: the runtime's own lines go to the
// process log, which writes them as JSON objects too when this log writes
// JSON (linked_handler_log.h). Only a program that logs carries this log
// and reads these settings; the fault log's setting (fault/) is the one
// FNRT_LOG_* that every function reads.

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fnrt/fault/fault_report.h"
#include "fnrt/invocation/function_environment.h"
#include "fnrt/invocation/log_fields.h"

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

  // From FNRT_LOG_LEVEL and FNRT_LOG_FORMAT (names above, in any case); an
  // unset or empty value keeps the default, info and text. A value that
  // names nothing keeps it too, and adds to `warnings`, when given, the line
  // that says so.
  static HandlerLogSettings Read(const FunctionEnvironment::Lookup& lookup,
                                 std::vector<std::string>* warnings = nullptr);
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

  // Writes `message` as it stands, with `fields` and the call's, unless
  // `level` is below the minimum.
  void Write(LogLevel level, std::string_view message, std::span<const LogField> fields = {});

  // Writes `message` whatever the minimum: the settings' warnings at start.
  void WriteAnyway(LogLevel level, std::string_view message);

  // The line for `message` with the fields of the line and then of the call,
  // by the rules above. The request id is the call's, or nothing outside a
  // call.
  std::string FormatLine(std::chrono::system_clock::time_point when, LogLevel level,
                         std::optional<std::string_view> request_id, std::string_view message,
                         std::span<const LogField> fields = {},
                         std::span<const KeptLogField> call_fields = {}) const;

  // Writes the fault log's line of a fault (fault_log.h) at ERROR, whatever
  // the minimum level, in this log's format and under its lock.
  void WriteFault(std::optional<std::string_view> request_id, const fault::FaultReport& report);

 private:
  void WriteFormatted(LogLevel level, fmt::string_view format, fmt::format_args args);
  void WriteLine(LogLevel level, std::string_view message, std::span<const LogField> fields);

  const int fd_;
  const HandlerLogSettings settings_;
  const Clock clock_;
  std::mutex writing_;  // one line at a time, so lines never interleave
};

// Sets `fields` on the call the calling thread serves, for all the lines it
// writes until it ends; a field replaces the one of its key set before. The
// values are copied. Outside a call it does nothing.
void SetCallFields(std::span<const LogField> fields);

// The process's handler log: standard error, with the settings the
// environment gave at start. Made when the program starts, before main, in a
// program that logs at all; a function that never logs carries none of it.
HandlerLog& ProcessHandlerLog();

}  // namespace fnrt::invocation
