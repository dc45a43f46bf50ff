#include "rpc/log_sink.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "base/signal_safe_writer.h"

namespace rpc {
namespace {

class StderrSink final : public LogSink {
 public:
  void WriteLine(std::string_view message) override {
    std::string line(message);
    if (line.empty() || line.back() != '\n') line += '\n';
    std::lock_guard lock(mu_);
    (void)base::WriteFully(STDERR_FILENO, line);  // a failure has nowhere else to go
  }

 private:
  std::mutex mu_;
};

}  // namespace

LogSink& StderrLog() {
  static StderrSink* sink = new StderrSink;  // never destroyed: usable until the process ends
  return *sink;
}

}  // namespace rpc
