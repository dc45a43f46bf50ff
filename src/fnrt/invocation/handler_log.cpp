/*
 * Formats a handler's log lines as text or JSON and sends them to a file descriptor. Write,
 * WriteAnyway and WriteFormatted all end in WriteLine, which picks up the request id and kept
 * fields of the thread's current call, has FormatLine build the line, copies it to the capture if
 * one is running, and writes it under a mutex. SetCallFields stores values spelled by the same
 * Spell that a line's own fields go through, so both come out alike. The process's log is made on
 * first use, from environment variables read once.
 */
#include "fnrt/invocation/handler_log.h"

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>

#include "fnrt/base/signal_safe_writer.h"
#include "fnrt/base/utc_timestamp.h"
#include "fnrt/invocation/current_call.h"
#include "fnrt/invocation/internal/log_text.h"
#include "fnrt/invocation/linked_handler_log.h"
#include "fnrt/invocation/log_capture.h"
#include "fnrt/json/writer.h"

namespace fnrt::invocation {
namespace {

using log_internal::EqualsIgnoringCase;

struct LevelName {
  std::string_view name;
  LogLevel level;
};
// Trace and verbose have no level of their own and fold into debug. Matching ignores case, so one
// lower-case spelling per name is enough.
constexpr std::array<LevelName, 7> kLevelNames = {{{"debug", LogLevel::kDebug},
                                                   {"trace", LogLevel::kDebug},
                                                   {"verbose", LogLevel::kDebug},
                                                   {"info", LogLevel::kInfo},
                                                   {"warn", LogLevel::kWarn},
                                                   {"warning", LogLevel::kWarn},
                                                   {"error", LogLevel::kError}}};

using log_internal::AppendOneLine;
using log_internal::AppendTextToken;

// A field's value spelled out: text as it stands, numbers and bools in
// digits or words (written bare in JSON, but for the non-finite numbers).
struct SpelledValue {
  // A view of the LogValue's own text, of a literal or of the scratch buffer passed to Spell, so
  // it holds only until that buffer is used again.
  std::string_view text;
  // Also true for a non-finite number, which JSON can't write bare and which is therefore quoted
  // there.
  bool is_text;
};
// Numbers are formatted into `scratch`, which each call clears first, so the result of one call
// must be used before the next. For example, 1.5 gives "1.5" as a bare value, while a NaN gives
// "nan" marked as text.
SpelledValue Spell(const LogValue& value, fmt::memory_buffer& scratch) {
  scratch.clear();
  switch (value.kind()) {
    case LogValue::Kind::kText:
      return {value.text(), true};
    case LogValue::Kind::kBool:
      return {value.bool_value() ? "true" : "false", false};
    case LogValue::Kind::kSigned:
      fmt::format_to(std::back_inserter(scratch), "{}", value.signed_value());
      break;
    case LogValue::Kind::kUnsigned:
      fmt::format_to(std::back_inserter(scratch), "{}", value.unsigned_value());
      break;
    case LogValue::Kind::kFloating:
      fmt::format_to(std::back_inserter(scratch), "{}", value.floating_value());
      return {{scratch.data(), scratch.size()}, !std::isfinite(value.floating_value())};
  }
  return {{scratch.data(), scratch.size()}, false};
}

// The keys a JSON line already uses for itself. AppendField prefixes a field of the same name, so
// "time" becomes "field_time" and the object doesn't get the key twice. Text lines give these
// values by position, so there the key stays as it is.
bool IsLineKey(std::string_view key) {
  return key == "time" || key == "level" || key == "request_id" || key == "message";
}

void AppendField(std::string& line, LogFormat format, std::string_view key, std::string_view value,
                 bool is_text) {
  if (format == LogFormat::kJson) {
    // A comma can always come first, because FormatLine has written the message member before any
    // field.
    line += ',';
    if (IsLineKey(key)) {
      (void)json::AppendJsonString("field_" + std::string(key), line);
    } else {
      (void)json::AppendJsonString(key, line);
    }
    line += ':';
    if (is_text) {
      (void)json::AppendJsonString(value, line);
    } else {
      line += value;
    }
  } else {
    line += ' ';
    AppendTextToken(line, key);
    line += '=';
    if (is_text) {
      AppendTextToken(line, value);
    } else {
      line += value;
    }
  }
}

// Calls visit(key, value, is_text) for each field of a line in the order it
// writes them: the call's first, but for those the line gives itself, then
// the line's own. `value` is valid for the one visit.
template <class Visit>
void ForEachField(std::span<const LogField> fields, std::span<const KeptLogField> call_fields,
                  Visit&& visit) {
  // A kept field gives way to a field of the line with the same key: with user=a kept and user=b
  // on the line, only user=b is visited. Kept values were spelled when they were set, so they need
  // no Spell here.
  for (const KeptLogField& kept : call_fields) {
    bool replaced = false;
    for (const LogField& field : fields) replaced = replaced || field.key == kept.key;
    if (!replaced) visit(std::string_view(kept.key), std::string_view(kept.value), kept.text);
  }
  fmt::memory_buffer scratch;
  for (const LogField& field : fields) {
    const SpelledValue value = Spell(field.value, scratch);
    visit(field.key, value.text, value.is_text);
  }
}

// Gives the line to the thread's capture (log_capture.h), its values copied
// for the time of the call.
void CaptureLine(LogLevel level, std::string_view message, std::span<const LogField> fields,
                 std::span<const KeptLogField> call_fields) {
  // Spelled numbers share one scratch buffer that the next field overwrites, so every value gets a
  // string of its own until CaptureLogLine returns.
  std::vector<std::string> values;
  values.reserve(fields.size() + call_fields.size());  // no reallocation: the views stay valid
  std::vector<CapturedLogField> captured;
  captured.reserve(values.capacity());
  ForEachField(fields, call_fields, [&](std::string_view key, std::string_view value, bool) {
    captured.emplace_back(key, values.emplace_back(value));
  });
  CaptureLogLine(level, message, captured);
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

// An unset or empty variable keeps the default silently. An unknown value keeps it too, but adds a
// warning when `warnings` is given; the warnings are collected because no log exists yet to write
// them to.
HandlerLogSettings HandlerLogSettings::Read(const FunctionEnvironment::Lookup& lookup,
                                            std::vector<std::string>* warnings) {
  HandlerLogSettings settings;
  const char* level = lookup(kLogLevelVariable);
  if (level != nullptr && *level != '\0') {
    bool known = false;
    for (const LevelName& candidate : kLevelNames) {
      if (EqualsIgnoringCase(level, candidate.name)) {
        settings.minimum = candidate.level;
        known = true;
      }
    }
    if (!known && warnings != nullptr) {
      warnings->push_back(
          std::string("unknown ") + kLogLevelVariable + " \"" + level +
          "\": the levels are debug (or trace, verbose), info, warn (or warning) and error, in "
          "any case; logging from info up");
    }
  }
  const char* format = lookup(kLogFormatVariable);
  if (format != nullptr && *format != '\0') {
    if (EqualsIgnoringCase(format, "json")) {
      settings.format = LogFormat::kJson;
    } else if (!EqualsIgnoringCase(format, "text") && warnings != nullptr) {
      warnings->push_back(std::string("unknown ") + kLogFormatVariable + " \"" + format +
                          "\": the formats are text and json, in any case; logging text");
    }
  }
  return settings;
}

HandlerLog::HandlerLog(int fd, HandlerLogSettings settings, Clock clock)
    : fd_(fd), settings_(settings), clock_(std::move(clock)) {}

// Drops one trailing newline, since the line ends with its own; any further ones belong to the
// message and are escaped. A missing request id is null in JSON and "-" in text, where an empty id
// also becomes "-" so that the column is never blank.
std::string HandlerLog::FormatLine(std::chrono::system_clock::time_point when, LogLevel level,
                                   std::optional<std::string_view> request_id, std::string_view message,
                                   std::span<const LogField> fields,
                                   std::span<const KeptLogField> call_fields) const {
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string line;
  // Only an estimate: fields and escapes aren't counted, and the string grows if they need more.
  line.reserve(64 + message.size() + (request_id ? request_id->size() : 0));
  if (settings_.format == LogFormat::kJson) {
    line.append(R"({"time":")");
    base::AppendUtcTimestamp(line, when);
    line.append(R"(","level":")").append(LogLevelName(level)).append(R"(","request_id":)");
    if (request_id) {
      (void)json::AppendJsonString(*request_id, line);
    } else {
      line.append("null");
    }
    line.append(R"(,"message":)");
    (void)json::AppendJsonString(message, line);
  } else {
    base::AppendUtcTimestamp(line, when);
    line.push_back(' ');
    line.append(LogLevelName(level)).push_back(' ');
    AppendOneLine(line, request_id && !request_id->empty() ? *request_id : "-");
    line.push_back(' ');
    AppendOneLine(line, message);
  }
  ForEachField(fields, call_fields, [&](std::string_view key, std::string_view value, bool is_text) {
    AppendField(line, settings_.format, key, value, is_text);
  });
  if (settings_.format == LogFormat::kJson) line.push_back('}');
  line.push_back('\n');
  return line;
}

void HandlerLog::Write(LogLevel level, std::string_view message, std::span<const LogField> fields) {
  if (!Enabled(level)) return;
  WriteLine(level, message, fields);
}

// Skips the level check, so a warning about the settings appears even when the minimum is error.
void HandlerLog::WriteAnyway(LogLevel level, std::string_view message) { WriteLine(level, message, {}); }

// The level isn't tested here. A format error throws before anything is written.
void HandlerLog::WriteFormatted(LogLevel level, fmt::string_view format, fmt::format_args args) {
  fmt::memory_buffer message;
  fmt::vformat_to(std::back_inserter(message), format, args);
  WriteLine(level, std::string_view(message.data(), message.size()), {});
}

// The line is built before the lock is taken, so threads wait only for each other's writes; lines
// may therefore land slightly out of time order.
void HandlerLog::WriteLine(LogLevel level, std::string_view message, std::span<const LogField> fields) {
  const std::vector<KeptLogField>* kept = CurrentCallLogFields();
  const auto call_fields =
      kept != nullptr ? std::span<const KeptLogField>(*kept) : std::span<const KeptLogField>();
  const std::string line = FormatLine(clock_(), level, CurrentRequestId(), message, fields, call_fields);
  if (CapturingLogLines())
    CaptureLine(level, message.substr(0, message.size() - message.ends_with('\n')), fields, call_fields);
  // WriteFault takes the same mutex, so fault lines and ordinary lines don't mix.
  std::lock_guard lock(writing_);
  // One write(2) per line; a failure has nowhere left to be reported.
  (void)base::WriteFully(fd_, line);
}

// Does nothing outside a call. A key already kept is overwritten in place: user=a step=1 followed
// by step=2 leaves user=a step=2.
void SetCallFields(std::span<const LogField> fields) {
  std::vector<KeptLogField>* kept = CurrentCallLogFields();
  if (kept == nullptr) return;
  fmt::memory_buffer scratch;
  for (const LogField& field : fields) {
    const SpelledValue value = Spell(field.value, scratch);
    KeptLogField* slot = nullptr;
    for (KeptLogField& existing : *kept) {
      if (existing.key == field.key) slot = &existing;
    }
    // The pointer may be invalidated by a later emplace_back, so it is looked up afresh for each
    // field.
    if (slot == nullptr) slot = &kept->emplace_back(KeptLogField{std::string(field.key), {}, true});
    slot->value.assign(value.text);
    slot->text = value.is_text;
  }
}

namespace {

// The process's log, which reports its own settings' faults once it is made.
struct ProcessHandlerLogMade {
  ProcessHandlerLogMade()
      : log(STDERR_FILENO,
            HandlerLogSettings::Read([](const char* name) { return std::getenv(name); }, &warnings),
            [] { return std::chrono::system_clock::now(); }) {
    // Writes through the member directly, because calling ProcessHandlerLog here would re-enter
    // the static that is still being initialised.
    for (const std::string& warning : warnings) log.WriteAnyway(LogLevel::kWarn, warning);
  }
  std::vector<std::string> warnings;  // before `log`, which fills it
  HandlerLog log;
};

}  // namespace

// A local static is built once even if several threads arrive together, and it is ready for code
// that logs during another file's static initialisation.
HandlerLog& ProcessHandlerLog() {
  static ProcessHandlerLogMade made;
  return made.log;
}

bool HandlerLogWritesJson() { return ProcessHandlerLog().settings().format == LogFormat::kJson; }

namespace {
// The settings are read at start, before main, in a program that logs at all.
[[maybe_unused]] const HandlerLog& kReadAtStart = ProcessHandlerLog();
}  // namespace

}  // namespace fnrt::invocation
