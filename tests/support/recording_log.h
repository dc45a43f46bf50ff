#pragma once

// A log sink that keeps the messages it is given, for tests that check what
// the call framing logs.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fnrt/rpc/log_sink.h"

namespace test_support {

class RecordingLog final : public fnrt::rpc::LogSink {
 public:
  void WriteLine(std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  // The messages so far, as given (no newline added), oldest first.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace test_support
