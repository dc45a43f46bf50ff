#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// Polls `condition` until it holds or `limit` has passed; true when it held.
// For waiting on other threads in tests, never for measuring time.
inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return condition();
}

}  // namespace test_support
