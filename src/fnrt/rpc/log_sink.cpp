#include "fnrt/rpc/log_sink.h"

#include <unistd.h>

#include <string>

#include "fnrt/base/signal_safe_writer.h"

namespace fnrt::rpc {

void StderrLogSink::WriteLine(std::string_view message) {
  std::string line(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  base::MutexLock lock(mu_);
  (void)base::WriteFully(STDERR_FILENO, line);  // a failure has nowhere else to go
}

}  // namespace fnrt::rpc
