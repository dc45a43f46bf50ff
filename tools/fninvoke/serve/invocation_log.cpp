/*
 * Builds each stderr line as one string and writes it with a single call under the mutex, which
 * also guards the cached memory reading, so threads sharing the log take turns.
 */
#include "fninvoke/serve/invocation_log.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "fninvoke/serve/header_text.h"
#include "peer/process.h"

namespace fninvoke {

std::optional<long> InvocationLog::ResidentKiB(pid_t function) {
  const auto now = std::chrono::steady_clock::now();
  // A new pid forces a reading at once; for the same pid one 40 ms old is reused, one 100 ms old
  // replaced. An empty result is kept just as long.
  if (function != read_of_ || now - read_at_ >= std::chrono::milliseconds(100)) {
    resident_kib_ = function > 0 ? peer::ResidentKiB(function) : std::nullopt;
    read_at_ = now;
    read_of_ = function;
  }
  return resident_kib_;
}

void InvocationLog::Line(std::string_view request_id, int status, std::chrono::steady_clock::duration took,
                         pid_t function) {
  if (quiet_) return;
  std::lock_guard lock(mutex_);
  const std::optional<long> kib = ResidentKiB(function);
  char figures[96];
  // Status 200 after 12,345,678 ns gives " 200 12.346 ms".
  std::snprintf(figures, sizeof figures, " %d %.3f ms", status,
                std::chrono::duration<double, std::milli>(took).count());
  // The id comes from the request: a control byte in it must not start a
  // line of its own.
  std::string line = "fninvoke: " + HeaderSafe(request_id) + figures;
  line += kib ? ", function RSS " + std::to_string(*kib) + " KiB\n" : ", function RSS unknown\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

void InvocationLog::Warning(std::string_view request_id, const std::string& what) {
  const std::string line = "fninvoke: " + HeaderSafe(request_id) + " warning: " + what + "\n";
  // Only the write needs the lock; the text above uses no shared member.
  std::lock_guard lock(mutex_);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace fninvoke
