// The in-process harness gives what a running function gives through
// fninvoke run: the same payload, message, type, should-exit and the same
// frames of the handler's own code (the outer frames differ: a running
// function's trace ends in its serving thread, the harness's in the test).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "fnrt/testing.h"
#include "greeter.h"
#include "order_check.h"
#include "process/faulting_handler.h"
#include "request_info.h"
#include "tools/run_command.h"

namespace {

using fnrt::testing::ErrorRecord;
using fnrt::testing::Frame;
using fnrt::testing::Reply;

const std::string kBin = FN_BINARY_DIR;

// fninvoke run's answer read back: the payload from standard output, the
// error record from the lines it writes on standard error.
Reply ParseFninvoke(const tools_test::Ran& ran) {
  Reply reply;
  if (ran.status == 0) {
    EXPECT_TRUE(ran.out.ends_with("\n")) << ran.out;
    reply.payload = ran.out.substr(0, ran.out.size() - 1);
    return reply;
  }
  ErrorRecord& error = reply.error.emplace();
  std::istringstream lines(ran.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("  message: ")) error.message = line.substr(11);
    if (line.starts_with("  type: ")) error.type = line.substr(8);
    if (line == "  should exit: true") error.should_exit = true;
    if (line.starts_with("    ")) {  // "    Label (path:line)"
      const size_t open = line.rfind(" (");
      const size_t colon = line.rfind(':');
      error.stack_trace.push_back({line.substr(4, open - 4), line.substr(open + 2, colon - open - 2),
                                   std::stoi(line.substr(colon + 1))});
    }
  }
  return reply;
}

// The frames of the handler's own file.
std::vector<Frame> FramesOf(const Reply& reply, std::string_view file) {
  std::vector<Frame> own;
  if (!reply.error) return own;
  for (const Frame& frame : reply.error->stack_trace) {
    if (frame.path.ends_with(file)) own.push_back(frame);
  }
  return own;
}

void ExpectAgreement(const Reply& harness, const Reply& running, std::string_view handler_file) {
  EXPECT_EQ(harness.payload, running.payload);
  ASSERT_EQ(harness.ok(), running.ok()) << "harness: " << harness << "\nfninvoke run: " << running;
  if (harness.ok()) return;
  EXPECT_EQ(harness.error->message, running.error->message);
  EXPECT_EQ(harness.error->type, running.error->type);
  EXPECT_EQ(harness.error->should_exit, running.error->should_exit);
  EXPECT_EQ(FramesOf(harness, handler_file), FramesOf(running, handler_file))
      << "harness: " << harness << "\nfninvoke run: " << running;
}

TEST(HarnessAgreesWithFninvoke, OnTheExamplesAndAFault) {
  struct Case {
    std::string executable;
    fnrt::testing::Harness harness;
    std::string payload;
    std::string handler_file;
  } cases[] = {
      {"examples/greeter", fnrt::testing::Harness(Greet), R"({"name": "Ada"})", "greeter.h"},
      {"examples/greeter", fnrt::testing::Harness(Greet), R"({"name": 7})", "greeter.h"},
      {"examples/greeter", fnrt::testing::Harness(Greet), R"({"name": "Ada")", "greeter.h"},
      {"examples/order-check", fnrt::testing::Harness(Check), R"({"item": "tea", "quantity": 2})",
       "order_check.h"},
      {"examples/order-check", fnrt::testing::Harness(Check), R"({"item": "tea", "quantity": 0})",
       "order_check.h"},
      {"faulting-function", fnrt::testing::Harness(faulting::FaultingHandler), "{}", "faulting_handler.h"},
  };
  for (const Case& c : cases) {
    // Where hardware faults are not caught (under ThreadSanitizer) the fault
    // would end the test.
    if (c.executable == "faulting-function" && !fnrt::fault::CatchesHardwareFaults()) continue;
    SCOPED_TRACE(c.executable + " " + c.payload);
    const Reply running = ParseFninvoke(tools_test::RunCommand(
        {kBin + "/fninvoke", "run", "--raw", "--payload", c.payload, "--", kBin + "/" + c.executable}));
    const Reply harness = c.harness.Invoke(c.payload);
    ExpectAgreement(harness, running, c.handler_file);
    if (c.executable == "faulting-function") {
      EXPECT_FALSE(FramesOf(harness, c.handler_file).empty()) << harness;
    }
  }
}

TEST(HarnessAgreesWithFninvoke, OnTheContext) {
  ::setenv("AWS_LAMBDA_FUNCTION_NAME", "request-info", 1);
  const Reply running =
      ParseFninvoke(tools_test::RunCommand({kBin + "/fninvoke", "run", "--request-id", "req-7",
                                            "--deadline-ms", "0", "--", kBin + "/examples/request-info"}));
  ::unsetenv("AWS_LAMBDA_FUNCTION_NAME");
  fnrt::testing::Invocation invocation;
  invocation.request_id = "req-7";
  invocation.deadline = std::chrono::system_clock::now();
  invocation.environment.function_name = "request-info";
  const Reply harness = fnrt::testing::Harness(Describe).Invoke("", invocation);
  ExpectAgreement(harness, running, "request_info.h");
  EXPECT_EQ(harness.payload, R"({"request_id":"req-7","remaining_ms":0,"function_name":"request-info"})");
}

// The fault log of a running function (a static one that never logs, so the
// line goes straight to standard error) and of the harness say the same:
// off, nothing; on, one line whose trace begins with the same frames.
TEST(HarnessAgreesWithFninvoke, OnTheFaultLog) {
  if (!fnrt::fault::CatchesHardwareFaults()) GTEST_SKIP() << "the sanitizer handles hardware faults itself";
  const std::vector<std::string> command = {
      kBin + "/fninvoke",         "run", "--raw", "--request-id", "req-9", "--payload", "{}", "--",
      kBin + "/faulting-function"};
  const tools_test::Ran quiet = tools_test::RunCommand(command);
  EXPECT_EQ(quiet.err.find(" ERROR "), std::string::npos) << quiet.err;
  ::setenv("FNRT_LOG_FAULTS", "1", 1);
  const tools_test::Ran logged = tools_test::RunCommand(command);
  ::unsetenv("FNRT_LOG_FAULTS");

  fnrt::LogFaults();
  fnrt::testing::Invocation invocation;
  invocation.request_id = "req-9";
  const Reply harness = fnrt::testing::Harness(faulting::FaultingHandler).Invoke("{}", invocation);
  fnrt::LogFaults(false);
  ASSERT_EQ(harness.logs.size(), 1u) << harness;
  const fnrt::testing::LogLine& line = harness.logs[0];
  ASSERT_EQ(line.fields.size(), 2u) << harness;
  // The frames up to the handler's own, which both lists share.
  const std::string& trace = line.fields[1].second;
  const std::size_t handler = trace.find("FaultingHandler (process/faulting_handler.h:");
  ASSERT_NE(handler, std::string::npos) << trace;
  const std::string shared = trace.substr(0, trace.find(')', handler) + 1);
  const std::string expected =
      " ERROR req-9 " + line.message + " error_type=" + line.fields[0].second + " stack_trace=\"" + shared;
  EXPECT_NE(logged.err.find(expected), std::string::npos) << "want: " << expected << "\nin: " << logged.err;
  EXPECT_EQ(std::count(logged.err.begin(), logged.err.end(), '\n'),
            std::count(quiet.err.begin(), quiet.err.end(), '\n') + 1)
      << logged.err;
}

}  // namespace
