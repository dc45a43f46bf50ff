// The process's fatal exits at start: one log line each, exit status 1,
// nothing on stdout. (A shortage of descriptors while accepting is not one:
// see connection_limits_test.cpp.)

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "peer/process.h"
#include "process/function_process.h"
#include "process/log_lines.h"

namespace process_testing {
namespace {

// What a finished process left behind. `status` is the raw wait status, to be read with WIFEXITED
// and its kin, and is empty when the process did not end in time.
struct Outcome {
  std::optional<int> status;
  std::string stderr_text;
  std::string stdout_text;
};

// Waits for the end before reading the outputs, so the texts hold all that the process wrote up to
// its exit.
Outcome RunToEnd(const LaunchOptions& options) {
  FunctionProcess process(options);
  Outcome outcome;
  outcome.status = process.WaitForExit();
  outcome.stderr_text = process.Stderr();
  outcome.stdout_text = process.Stdout();
  return outcome;
}

// Expects exactly one log line per message, in order. Each ASSERT guards what follows it: the
// status is dereferenced only when there is one, and the lines are indexed only once their count
// matches.
void ExpectFatal(const Outcome& outcome, const std::vector<std::string>& messages) {
  ASSERT_TRUE(outcome.status) << "still running";
  ASSERT_TRUE(WIFEXITED(*outcome.status)) << "status " << *outcome.status;
  EXPECT_EQ(WEXITSTATUS(*outcome.status), 1);
  EXPECT_EQ(outcome.stdout_text, "");
  const auto lines = ParseLogLines(outcome.stderr_text);
  ASSERT_TRUE(lines) << "not log lines: " << outcome.stderr_text;
  ASSERT_EQ(lines->size(), messages.size()) << outcome.stderr_text;
  for (size_t i = 0; i < messages.size(); ++i) EXPECT_EQ((*lines)[i].message, messages[i]);
}

struct RefusedPort {
  std::string value;
  std::string message;
};

class RefusedPortTest : public testing::TestWithParam<RefusedPort> {};

TEST_P(RefusedPortTest, EndsWithOneLineAndStatusOne) {
  const RefusedPort& c = GetParam();
  ExpectFatal(RunToEnd({.environment = {"_LAMBDA_SERVER_PORT=" + c.value, "TZ=UTC"}}), {c.message});
}

// Numbers out of range, such as 65536, one past the largest port, are invalid ports. Text that is
// no number, even " 9001" for its leading space, is reported as an unknown port name. Colons and
// brackets already fail in the splitting of host and port.
INSTANTIATE_TEST_SUITE_P(
    Values, RefusedPortTest,
    testing::Values(RefusedPort{"65536", "listen tcp: address 65536: invalid port"},
                    RefusedPort{"-1", "listen tcp: address -1: invalid port"},
                    RefusedPort{"abc", "listen tcp: address tcp/abc: unknown port"},
                    RefusedPort{" 9001", "listen tcp: address tcp/ 9001: unknown port"},
                    RefusedPort{"1:2", "listen tcp: address localhost:1:2: too many colons in address"},
                    RefusedPort{"[9001]",
                                "listen tcp: address localhost:[9001]: unexpected '[' in address"}));

TEST(StartFailureTest, PortInUseIsRefusedAtBind) {
  const uint16_t port = FreePort();
  // SOCK_CLOEXEC keeps the started process from inheriting this socket.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = peer::LoopbackAddress(port);
  ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // On Linux a listening socket blocks the address even for a binder that sets SO_REUSEADDR. The
  // holder must stay open until the process has ended.
  ASSERT_EQ(listen(holder, 1), 0);
  const std::string text = std::to_string(port);
  ExpectFatal(RunToEnd({.environment = {"_LAMBDA_SERVER_PORT=" + text}}),
              {"listen tcp 127.0.0.1:" + text + ": bind: address already in use"});
  close(holder);
}

TEST(StartFailureTest, CommandLineArgumentsChangeNothing) {
  // 9001 would be a usable port, so the unchanged complaint about 65536 shows that the environment
  // alone decides.
  ExpectFatal(RunToEnd({.environment = {"_LAMBDA_SERVER_PORT=65536"},
                        .arguments = {"9001", "--port=9001", "-h", ""}}),
              {"listen tcp: address 65536: invalid port"});
}

}  // namespace
}  // namespace process_testing
