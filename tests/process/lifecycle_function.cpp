// A test-only function with an init step and a shutdown hook, each set up by
// the environment it is started with:
//   LIFECYCLE_INIT      "error": init returns an Error; "throw": it throws;
//                       "null": it reads through a null pointer; otherwise
//                       it succeeds, and the handler answers with its text
//   LIFECYCLE_HOOK_MS   when set, a shutdown hook that writes "hook started"
//                       to stderr, sleeps that long, then "hook finished"
//   LIFECYCLE_BUDGET_MS the hook's budget (the default when unset)
// The event {"sleep_ms": N} makes the handler take N ms; when N > 0 it first
// writes "call started" to stdout, for a test that waits for a call to be in
// flight.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "fnrt/function.h"

namespace {

struct Greeter {
  std::string text;
};

int* volatile null_pointer = nullptr;

[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) int ReadThroughNull() { return *null_pointer; }

std::string_view Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::pair<Greeter, fnrt::Error> Init() {
  const std::string_view how = Setting("LIFECYCLE_INIT");
  if (how == "error") return {{}, fnrt::Error("no configuration found", "ConfigError")};
  if (how == "throw") throw std::runtime_error("database unreachable");
  if (how == "null") return {{std::to_string(ReadThroughNull())}, {}};
  return {{"made by init"}, {}};
}

struct Work {
  int sleep_ms = 0;
};
FN_RECORD(Work, sleep_ms)

void Write(int fd, std::string_view text) { (void)!write(fd, text.data(), text.size()); }
void Say(std::string_view text) { Write(STDERR_FILENO, text); }

std::string Handle(const Greeter& greeter, const Work& work) {
  if (work.sleep_ms > 0) Write(STDOUT_FILENO, "call started\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(work.sleep_ms));  // the work it was asked for
  return greeter.text;
}

}  // namespace

int main() {
  const std::string_view hook_ms = Setting("LIFECYCLE_HOOK_MS");
  if (hook_ms.empty()) fnrt::Start(Init, Handle);
  const auto hook = [sleep = std::chrono::milliseconds(std::atoi(hook_ms.data()))](const Greeter& greeter) {
    Say("hook started with " + greeter.text + "\n");
    std::this_thread::sleep_for(sleep);  // the hook's work, as long as it was asked to take
    Say("hook finished\n");
  };
  const std::string_view budget = Setting("LIFECYCLE_BUDGET_MS");
  if (budget.empty()) fnrt::Start(Init, Handle, fnrt::OnShutdown(hook));
  fnrt::Start(Init, Handle, fnrt::OnShutdown(hook, std::chrono::milliseconds(std::atoi(budget.data()))));
}
