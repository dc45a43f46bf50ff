#pragma once

// Where the call framing writes its few log lines. The framing does not know
// the process log: the server layer hands in a sink that stamps each message
// with the date and time and writes it as one line.

#include <string_view>

#include "fnrt/base/mutex.h"

namespace fnrt::rpc {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Writes one line made of `message`; a newline is added only when the
  // message does not already end with one. Safe to call from any thread.
  virtual void WriteLine(std::string_view message) = 0;
};

// A sink that writes each message to standard error as it stands (no date or
// time), in one write per line; lines written through one sink never
// interleave. For tests and tools, which make their own; the process uses its
// own log.
class StderrLogSink final : public LogSink {
 public:
  void WriteLine(std::string_view message) override FN_EXCLUDES(mu_);

 private:
  base::Mutex mu_;  // one line at a time
};

}  // namespace fnrt::rpc
