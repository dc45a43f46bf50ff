#pragma once

// The line fninvoke serve writes on stderr per invocation: the request id,
// the HTTP status, the time from the request to the reply, and the
// function's resident memory after it. The memory is read from /proc at
// most ten times a second; in between the last reading is shown.

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace fninvoke {

class InvocationLog {
 public:
  explicit InvocationLog(bool quiet) : quiet_(quiet) {}
  void Line(std::string_view request_id, int status, std::chrono::steady_clock::duration took,
            pid_t function);
  // "fninvoke: <request id> warning: <what>", written even with --quiet.
  void Warning(std::string_view request_id, const std::string& what);

 private:
  std::optional<long> ResidentKiB(pid_t function);  // under mutex_

  const bool quiet_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point read_at_{};
  pid_t read_of_ = -1;
  std::optional<long> resident_kib_;
};

}  // namespace fninvoke
