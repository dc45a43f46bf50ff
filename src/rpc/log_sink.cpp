/*
 * Writes each message to standard error as a newline-terminated line, holding a lock so that
 * concurrent callers' lines do not mix.
 */
#include "rpc/log_sink.h"

#include <unistd.h>

#include <string>

namespace rpc {

void StderrLogSink::WriteLine(std::string_view message) {
  std::string line(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  std::string_view rest = line;
  // write() may take only part of the line.
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;  // nowhere else to report it
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace rpc
