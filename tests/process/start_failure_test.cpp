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

// The status is the raw wait status, so it needs WIFEXITED and WEXITSTATUS to be read. It stays
// empty when the wait gave no exit, which ExpectFatal reports as a process still running.
struct Outcome {
  std::optional<int> status;
  std::string stderr_text;
  std::string stdout_text;
};

// Waits for the exit before reading either stream, so the texts cover what the process wrote up to
// its end. The texts are collected even when the wait gives no status, so a failure can still
// print them.
Outcome RunToEnd(const LaunchOptions& options) {
  FunctionProcess process(options);
  Outcome outcome;
  outcome.status = process.WaitForExit();
  outcome.stderr_text = process.Stderr();
  outcome.stdout_text = process.Stdout();
  return outcome;
}

// Takes one expected message per log line, in order, and compares only the message part of each
// line. A fatal assertion in here returns from this helper alone, so the calling test goes on to
// its next statement.
void ExpectFatal(const Outcome& outcome, const std::vector<std::string>& messages) {
  ASSERT_TRUE(outcome.status) << "still running";
  ASSERT_TRUE(WIFEXITED(*outcome.status)) << "status " << *outcome.status;
  EXPECT_EQ(WEXITSTATUS(*outcome.status), 1);
  EXPECT_EQ(outcome.stdout_text, "");
  const auto lines = ParseLogLines(outcome.stderr_text);
  ASSERT_TRUE(lines) << "not log lines: " << outcome.stderr_text;
  // This has to be fatal: the loop below indexes the parsed lines by the positions of the expected
  // messages.
  ASSERT_EQ(lines->size(), messages.size()) << outcome.stderr_text;
  for (size_t i = 0; i < messages.size(); ++i) EXPECT_EQ((*lines)[i].message, messages[i]);
}

// The value goes into the environment exactly as written, spaces included; the message is the one
// log line expected for it.
struct RefusedPort {
  std::string value;
  std::string message;
};

class RefusedPortTest : public testing::TestWithParam<RefusedPort> {};

TEST_P(RefusedPortTest, EndsWithOneLineAndStatusOne) {
  const RefusedPort& c = GetParam();
  ExpectFatal(RunToEnd({.environment = {"_LAMBDA_SERVER_PORT=" + c.value, "TZ=UTC"}}), {c.message});
}

// The first two values read as numbers but lie outside the port range, 65536 being one past the
// largest port. "abc" and " 9001" are looked up as service names instead, the leading space being
// kept, not trimmed. The last two fail earlier, on the shape of the address: the message shows the
// value already joined to the host, as in localhost:1:2.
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
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = peer::LoopbackAddress(port);
  ASSERT_EQ(bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  const std::string text = std::to_string(port);
  ExpectFatal(RunToEnd({.environment = {"_LAMBDA_SERVER_PORT=" + text}}),
              {"listen tcp 127.0.0.1:" + text + ": bind: address already in use"});
  close(holder);
}

// The arguments offer a usable port in two forms. If either were read in place of the variable,
// the complaint about 65536 would not appear.
TEST(StartFailureTest, CommandLineArgumentsChangeNothing) {
  ExpectFatal(RunToEnd({.environment = {"_LAMBDA_SERVER_PORT=65536"},
                        .arguments = {"9001", "--port=9001", "-h", ""}}),
              {"listen tcp: address 65536: invalid port"});
}

// hello-function never logs, so it reads no handler log setting: whatever
// they hold, its one line is the plain line, and nothing precedes it.
TEST(StartFailureTest, AFunctionThatNeverLogsIgnoresTheLogSettings) {
  // Each inner list is the extra environment of one run, mixing valid, unknown and empty values.
  // The last value holds a line break and the start of a JSON object: echoed to stderr, it would
  // add a second line and fail the line count.
  const std::vector<std::string> settings[] = {
      {"FNRT_LOG_FORMAT=json"},          {"FNRT_LOG_FORMAT=JSON", "FNRT_LOG_LEVEL=debug"},
      {"FNRT_LOG_FORMAT=xml"},           {"FNRT_LOG_LEVEL=loud"},
      {"FNRT_LOG_LEVEL=trace"},          {"FNRT_LOG_FORMAT=", "FNRT_LOG_LEVEL="},
      {"FNRT_LOG_FORMAT=text\n{\"x\":"},
  };
  for (const auto& setting : settings) {
    std::vector<std::string> environment = {"_LAMBDA_SERVER_PORT=65536", "TZ=UTC"};
    environment.insert(environment.end(), setting.begin(), setting.end());
    ExpectFatal(RunToEnd({.environment = environment}), {"listen tcp: address 65536: invalid port"});
  }
}

// A function that logs writes the runtime's own lines as JSON objects when
// its handler log writes JSON, after one warning for a setting that names
// nothing; otherwise they are the plain lines.
TEST(StartFailureTest, ALoggingFunctionWritesRuntimeLinesAsItsLogDoes) {
  const std::string shipment = std::string(FN_BINARY_DIR) + "/examples/shipment";
  // "2026-12-21T11:23:57.042Z": what each JSON line's time looks like.
  const auto expect_json_lines = [](const std::string& text, const std::vector<std::string>& rests) {
    // Offset of the current line in the text. With the 9 bytes of the opening and the 24 of the
    // time, the expected rest of a line begins 33 bytes after it; each rest ends in its own
    // newline, so the next line starts right behind.
    size_t start = 0;
    for (const std::string& rest : rests) {
      const std::string head = R"({"time":")";
      ASSERT_EQ(text.compare(start, head.size(), head), 0) << text;
      // Must come before the two index checks below, which read at 10 and 23 bytes into the time.
      ASSERT_GE(text.size(), start + head.size() + 24) << text;
      EXPECT_EQ(text[start + head.size() + 10], 'T') << text;
      EXPECT_EQ(text[start + head.size() + 23], 'Z') << text;
      EXPECT_EQ(text.substr(start + head.size() + 24, rest.size()), rest) << text;
      start += head.size() + 24 + rest.size();
    }
    // Nothing may follow the last expected line.
    EXPECT_EQ(start, text.size()) << text;
  };

  Outcome json =
      RunToEnd({.environment = {"_LAMBDA_SERVER_PORT=65536", "FNRT_LOG_FORMAT=json"}, .program = shipment});
  ASSERT_TRUE(json.status && WIFEXITED(*json.status));
  EXPECT_EQ(WEXITSTATUS(*json.status), 1);
  expect_json_lines(
      json.stderr_text,
      {R"(","level":"ERROR","request_id":null,"message":"listen tcp: address 65536: invalid port"})"
       "\n"});

  // "Json" is accepted in mixed case while "loud" is no level, so the warning about the level is
  // itself a JSON line and comes before the error.
  Outcome warned =
      RunToEnd({.environment = {"_LAMBDA_SERVER_PORT=65536", "FNRT_LOG_FORMAT=Json", "FNRT_LOG_LEVEL=loud"},
                .program = shipment});
  expect_json_lines(
      warned.stderr_text,
      {R"(","level":"WARN","request_id":null,"message":"unknown FNRT_LOG_LEVEL \"loud\": the levels are debug (or trace, verbose), info, warn (or warning) and error, in any case; logging from info up"})"
       "\n",
       R"(","level":"ERROR","request_id":null,"message":"listen tcp: address 65536: invalid port"})"
       "\n"});

  ExpectFatal(
      RunToEnd({.environment = {"_LAMBDA_SERVER_PORT=65536", "FNRT_LOG_FORMAT=text"}, .program = shipment}),
      {"listen tcp: address 65536: invalid port"});
  // An unknown format: the warning as a text line, then the plain line.
  const Outcome text =
      RunToEnd({.environment = {"_LAMBDA_SERVER_PORT=65536", "FNRT_LOG_FORMAT=xml"}, .program = shipment});
  const std::string warning =
      " WARN - unknown FNRT_LOG_FORMAT \"xml\": the formats are text and json, in any case; logging text\n";
  // Strictly greater, because the plain line must still follow the 24 bytes of time and the
  // warning. It also keeps both substr calls below within the text, where a start past the end
  // would throw.
  ASSERT_GT(text.stderr_text.size(), 24 + warning.size()) << text.stderr_text;
  EXPECT_EQ(text.stderr_text.substr(24, warning.size()), warning) << text.stderr_text;
  // The warning is cut off first, so the parser sees only what follows it and must find exactly
  // one line.
  const auto lines = ParseLogLines(text.stderr_text.substr(24 + warning.size()));
  ASSERT_TRUE(lines && lines->size() == 1) << text.stderr_text;
  EXPECT_EQ((*lines)[0].message, "listen tcp: address 65536: invalid port");
}

}  // namespace
}  // namespace process_testing
