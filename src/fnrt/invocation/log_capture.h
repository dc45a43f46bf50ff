#pragma once

// Catching the lines of the handler log that a thread writes, so that a test
// can look at what a call logged (fnrt/testing.h).

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fnrt/invocation/handler_log.h"

namespace fnrt::invocation {

// One line of the handler log as it was written: its level, its message and
// its key-value fields in the order they were given.
struct CapturedLogLine {
  LogLevel level = LogLevel::kInfo;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

// While the scope lives, every line the handler log writes on the calling
// thread is appended to `lines` as well as written. Scopes nest: the
// innermost collects. `lines` must outlive the scope.
class LogCaptureScope {
 public:
  explicit LogCaptureScope(std::vector<CapturedLogLine>& lines);
  ~LogCaptureScope();
  LogCaptureScope(const LogCaptureScope&) = delete;
  LogCaptureScope& operator=(const LogCaptureScope&) = delete;

 private:
  std::vector<CapturedLogLine>* previous_;
};

// Appends a line to the calling thread's capture, if it has one: the handler
// log calls it for every line it writes, and the fault log for its own.
void CaptureLogLine(LogLevel level, std::string_view message,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

// Whether the calling thread's lines are being captured.
bool CapturingLogLines();

}  // namespace fnrt::invocation
