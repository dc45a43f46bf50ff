#pragma once

// Catching the lines of the handler log that a thread writes, so that a test
// can look at what a call logged (fnrt/testing.h keeps them).

#include <span>
#include <string_view>
#include <utility>

#include "fnrt/invocation/handler_log.h"

namespace fnrt::invocation {

// A field of a captured line: its key and its value spelled out as the line
// writes it (text as it stands, unescaped; numbers in digits; true or false).
using CapturedLogField = std::pair<std::string_view, std::string_view>;

// What is given each line a thread writes while it captures: its level, its
// message (without the one trailing newline a line drops) and its fields in
// the line's order, the call's first (SetCallFields) and then the line's own.
// The views are valid for the call only.
class LogLineSink {
 public:
  virtual void Add(LogLevel level, std::string_view message, std::span<const CapturedLogField> fields) = 0;

 protected:
  ~LogLineSink() = default;
};

// While the scope lives, every line the handler log writes on the calling
// thread is given to `sink` as well as written. Scopes nest: the innermost
// catches. `sink` must outlive the scope.
class LogCaptureScope {
 public:
  explicit LogCaptureScope(LogLineSink& sink);
  ~LogCaptureScope();
  LogCaptureScope(const LogCaptureScope&) = delete;
  LogCaptureScope& operator=(const LogCaptureScope&) = delete;

 private:
  LogLineSink* previous_;
};

// Gives a line to the calling thread's sink, if it has one: the handler log
// calls it for every line it writes, and the fault log for its own.
void CaptureLogLine(LogLevel level, std::string_view message, std::span<const CapturedLogField> fields);

// Whether the calling thread's lines are being captured.
bool CapturingLogLines();

}  // namespace fnrt::invocation
