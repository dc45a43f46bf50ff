// A function's init step and shutdown hook, seen from outside the process:
// an init failure ends the start before the port is taken; the hook runs on
// SIGTERM while calls go on, within its budget, and the process still ends
// by SIGTERM; SIGINT ignores the hook.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fnrt/fault/fault_catcher.h"
#include "process/function_process.h"
#include "process/log_lines.h"
#include "support/process_usage.h"
#include "support/test_peer.h"

namespace process_testing {
namespace {

using test_support::SettledThreadCount;
using test_support::TestPeer;

const std::string kLifecycle = std::string(FN_BINARY_DIR) + "/lifecycle-function";

// `program` replaces the default function binary with the lifecycle one; how it behaves is then
// set by the environment passed here.
LaunchOptions Lifecycle(std::vector<std::string> environment) {
  return {.environment = std::move(environment), .program = kLifecycle};
}

// Port 65536 is one past the largest 16-bit port number, so a start that got as far as opening it
// would log a different failure.
TEST(Lifecycle, AFailedInitEndsTheStartBeforeThePortIsTaken) {
  struct Case {
    const char* how;
    const char* message;
  } cases[] = {
      {"error", "function init failed: no configuration found (ConfigError)"},
      {"throw", "function init failed: database unreachable (runtime_error)"},
      {"null",
       "function init failed: hardware fault: invalid memory address 0x0 (null pointer) [SIGSEGV] "
       "(HardwareFault)"},
  };
  for (const Case& c : cases) {
    // The null case expects exit status 1 and a message, which needs the fault turned into an
    // error; it is skipped where faults are not caught.
    if (std::string(c.how) == "null" && !fnrt::fault::CatchesHardwareFaults()) continue;
    // A port that cannot be opened: its failure would be the line, were the
    // port taken before init.
    FunctionProcess process(
        Lifecycle({"_LAMBDA_SERVER_PORT=65536", "TZ=UTC", std::string("LIFECYCLE_INIT=") + c.how}));
    const std::optional<int> status = process.WaitForExit();
    ASSERT_TRUE(status) << c.how << ": still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << c.how << ": status " << *status;
    const std::string err = process.Stderr();
    const auto lines = ParseLogLines(err);
    ASSERT_TRUE(lines) << "not log lines: " << err;
    // Empty output parses to an empty list rather than nullopt, so the count is what catches a
    // silent exit.
    ASSERT_EQ(lines->size(), 1u) << err;
    EXPECT_EQ((*lines)[0].message, c.message);
    EXPECT_EQ(process.Stdout(), "");
  }
}

// The function started on a free port, once it accepts.
struct Started {
  std::unique_ptr<FunctionProcess> process;
  uint16_t port = 0;
};

// Returns once a probe connection succeeds, which also means init is over, since the port is taken
// after it. A failed probe is recorded with EXPECT because ASSERT cannot be used in a function
// that returns a value; the caller still gets the process.
Started StartLifecycle(std::vector<std::string> extra) {
  Started started;
  started.port = FreePort();
  std::vector<std::string> environment = ListeningEnvironment(started.port);
  environment.insert(environment.end(), extra.begin(), extra.end());
  started.process = std::make_unique<FunctionProcess>(Lifecycle(environment));
  const int probe = ConnectWhenListening(started.port);
  EXPECT_GE(probe, 0) << "the process does not listen: " << started.process->Stderr(100ms);
  if (probe >= 0) close(probe);
  return started;
}

// Working(400) has the payload {"sleep_ms":400} and the request id "req-400".
fnrt::messages::InvokeRequest Working(int sleep_ms) {
  fnrt::messages::InvokeRequest request = SomeInvokeRequest("req-" + std::to_string(sleep_ms));
  const std::string payload = "{\"sleep_ms\":" + std::to_string(sleep_ms) + "}";
  request.Payload = std::vector<std::uint8_t>(payload.begin(), payload.end());
  return request;
}

// Folds failures into the returned text, so that a failed comparison shows the cause. A string
// result arrives as JSON, with its quotes, which the failure texts do not start with.
std::string PayloadOf(TestPeer& peer) {
  fnrt::rpc::Response header;
  fnrt::messages::InvokeResponse reply;
  if (fnrt::base::Error error = peer.Receive(header, reply)) return "receive failed: " + error.message();
  if (reply.Error) return "error record: " + reply.Error->Message;
  return std::string(reply.Payload.begin(), reply.Payload.end());
}

// An empty status, from a wait that ran out, counts as false. WTERMSIG has a meaning only after
// WIFSIGNALED holds.
bool EndedBy(const std::optional<int>& status, int signal_number) {
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal_number;
}

TEST(Lifecycle, TheInitStepsResultReachesEveryCall) {
  Started started = StartLifecycle({});
  TestPeer peer(ConnectWhenListening(started.port));
  ASSERT_TRUE(peer.connected());
  peer.Call("Function.Invoke", 1, Working(0));
  EXPECT_EQ(PayloadOf(peer), "\"made by init\"");
  EXPECT_EQ(started.process->Stderr(100ms), "");  // nothing on a good start
}

TEST(Lifecycle, TheShutdownHookRunsWhileCallsGoOnThenSigtermEndsTheProcess) {
  // The 400 ms call ends about halfway through the 800 ms hook, and the 5000 ms budget leaves the
  // hook room to finish.
  Started started = StartLifecycle({"LIFECYCLE_HOOK_MS=800", "LIFECYCLE_BUDGET_MS=5000"});
  TestPeer peer(ConnectWhenListening(started.port));
  ASSERT_TRUE(peer.connected());
  peer.Call("Function.Invoke", 1, Working(400));
  // The handler writes this before it sleeps, so the signal below finds the call in flight.
  ASSERT_EQ(started.process->StdoutUntil("call started\n"), "call started\n") << "the call never started";
  ASSERT_EQ(kill(started.process->pid(), SIGTERM), 0);
  // The call in flight is answered while the hook runs.
  EXPECT_EQ(PayloadOf(peer), "\"made by init\"");
  // About 400 ms of the hook should remain here, so the reply came before the process ended.
  EXPECT_TRUE(started.process->Running());
  EXPECT_TRUE(EndedBy(started.process->WaitForExit(10s), SIGTERM));
  EXPECT_EQ(started.process->Stderr(), "hook started with made by init\nhook finished\n");
}

TEST(Lifecycle, TheBudgetBoundsTheHook) {
  Started started = StartLifecycle({"LIFECYCLE_HOOK_MS=60000", "LIFECYCLE_BUDGET_MS=300"});
  // Taken before the signal, so that the measured time covers the whole 300 ms budget.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(started.process->pid(), SIGTERM), 0);
  // The 30 s limit is half the hook's sleep, so a pass cannot come from the hook finishing.
  EXPECT_TRUE(EndedBy(started.process->WaitForExit(30s), SIGTERM));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
  const std::string err = started.process->Stderr();
  ASSERT_TRUE(err.starts_with("hook started with made by init\n")) << err;
  // The hook's own line has no timestamp and would not parse, so it is cut off first; the check
  // above ensures that a newline is found.
  const auto lines = ParseLogLines(err.substr(err.find('\n') + 1));
  ASSERT_TRUE(lines && lines->size() == 1) << err;
  EXPECT_EQ((*lines)[0].message, "shutdown hook did not finish within 300 ms");
}

TEST(Lifecycle, ASecondSigtermEndsTheProcessAtOnce) {
  // Hook and budget both last 60 s, so neither explains an end within 30 s.
  Started started = StartLifecycle({"LIFECYCLE_HOOK_MS=60000", "LIFECYCLE_BUDGET_MS=60000"});
  ASSERT_EQ(kill(started.process->pid(), SIGTERM), 0);
  std::string err;
  // Waits up to 200 x 50 ms = 10 s for the hook to start. Two SIGTERMs sent back to back could
  // merge into one, as pending standard signals do not queue.
  for (int i = 0; i < 200 && err.empty(); ++i) err += started.process->Stderr(50ms);
  ASSERT_EQ(err, "hook started with made by init\n");
  ASSERT_EQ(kill(started.process->pid(), SIGTERM), 0);
  EXPECT_TRUE(EndedBy(started.process->WaitForExit(30s), SIGTERM));
  // Stderr gives what came since the last read: neither "hook finished" nor a budget message.
  EXPECT_EQ(started.process->Stderr(), "");
}

TEST(Lifecycle, OnlyAHookAddsAThread) {
  Started plain = StartLifecycle({});
  // "0" is not empty, so the hook is still registered, though it sleeps for no time.
  Started hooked = StartLifecycle({"LIFECYCLE_HOOK_MS=0"});
  const long without = SettledThreadCount(plain.process->pid());
  ASSERT_GT(without, 0);
  EXPECT_EQ(SettledThreadCount(hooked.process->pid()), without + 1);
}

TEST(Lifecycle, SigintAndSighupIgnoreTheHook) {
  for (int signal_number : {SIGINT, SIGHUP}) {
    Started started = StartLifecycle({"LIFECYCLE_HOOK_MS=60000"});
    ASSERT_EQ(kill(started.process->pid(), signal_number), 0);
    EXPECT_TRUE(EndedBy(started.process->WaitForExit(10s), signal_number)) << signal_number;
    // The hook writes as its first step, so empty output shows that it did not start.
    EXPECT_EQ(started.process->Stderr(), "") << signal_number;
  }
}

}  // namespace
}  // namespace process_testing
