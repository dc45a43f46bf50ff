// A test-only function whose calls wait for each other: the event "wait"
// blocks its call until a call with the event "release" arrives (10 s at
// most, then the call fails), so that a test can show that a call which
// blocks holds up neither its own connection nor another one. Any other
// event is answered with "plain" at once.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "fnrt/function.h"

namespace {

std::mutex latch_mutex;
std::condition_variable latch_released;
bool released = false;

std::pair<std::string, fnrt::Error> Handle(std::string_view event) {
  if (event == "\"release\"") {
    std::lock_guard lock(latch_mutex);
    released = true;
    latch_released.notify_all();
    return {"released", fnrt::Error()};
  }
  if (event == "\"wait\"") {
    std::unique_lock lock(latch_mutex);
    if (!latch_released.wait_for(lock, std::chrono::seconds(10), [] { return released; })) {
      return {"", fnrt::Error::Text("the latch was not released within 10 s")};
    }
    return {"waited", fnrt::Error()};
  }
  return {"plain", fnrt::Error()};
}

}  // namespace

int main() { fnrt::Start(Handle); }
