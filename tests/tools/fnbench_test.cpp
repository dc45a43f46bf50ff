// fnbench against a function of the author's: its own event, each reply
// check, and two builds compared.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "peer/process.h"
#include "tools/run_command.h"

namespace {

using tools_test::Ran;
using tools_test::RunCommand;

const std::string kBin = FN_BINARY_DIR;

// The scripted function, running for the test's time.
class ScriptedFunction : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use function_
  // without checking it.
  void SetUp() override {
    std::string error;
    const auto port = peer::FreeLoopbackPort(error);
    ASSERT_TRUE(port) << error;
    function_ = peer::ChildProcess::Start({kBin + "/scripted-function"}, *port, error);
    ASSERT_TRUE(function_) << error;
    ASSERT_TRUE(peer::WaitUntilAccepting(*function_, std::chrono::seconds(10), error)) << error;
  }

  // Each run makes 200 counted calls after 10 warm-up calls, on the port of the fixture's
  // function. `args` come last, after these fixed options.
  Ran Fnbench(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        kBin + "/fnbench", "run", "--port", std::to_string(function_->port()), "-n", "200", "--warmup", "10"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv);
  }

  // GoogleTest builds a new fixture for each test, so each test talks to a process of its own.
  std::optional<peer::ChildProcess> function_;
};

// When the check refuses every reply, the summary has 0 calls and 210 errors, because the 10
// warm-up calls count as errors too. When it accepts them, only the 200 measured calls appear.
TEST_F(ScriptedFunction, EachReplyCheckCountsWhatItRefusesByKind) {
  const struct {
    std::vector<std::string> args;
    const char* summary;  // the start of the summary line
    int status;
  } cases[] = {
      // An event of one's own is held to the first reply by default.
      {{"--payload", R"({"a":1})"}, "result    calls 200  errors 0  ", 0},
      {{"--payload", R"({"a":1})", "--expect", "same"}, "result    calls 200  errors 0  ", 0},
      {{"--payload", R"({"a":1})", "--expect", "ok"}, "result    calls 200  errors 0  ", 0},
      // The greeting, checked when no event is given, is not this function's reply.
      {{}, "result    calls 0  errors 210  ", 1},
      {{"--payload", R"("no value")", "--expect", R"(text:)"}, "result    calls 200  errors 0  ", 0},
      {{"--payload", R"("no value")", "--expect", R"(text:"x")"}, "result    calls 0  errors 210  ", 1},
      // Error records are errors under every check, "same" too.
      {{"--payload", R"("error")"}, "result    calls 0  errors 210  ", 1},
      {{"--payload", R"("error")", "--expect", "ok"}, "result    calls 0  errors 210  ", 1},
  };
  for (const auto& c : cases) {
    const Ran ran = Fnbench(c.args);
    // Labels a failure with the payload, args[1], and the check if there is one, args[3]. This
    // relies on the cases listing --payload first and --expect second.
    const std::string what =
        c.args.empty() ? "no event" : c.args[1] + " " + (c.args.size() > 3 ? c.args[3] : "");
    // rfind with position 0 can only match at the start, so this tests for a prefix. The figures
    // after it vary from run to run.
    EXPECT_EQ(ran.out.rfind(c.summary, 0), 0u) << what << "\n" << ran.out << ran.err;
    EXPECT_EQ(ran.status, c.status) << what << "\n" << ran.out << ran.err;
    EXPECT_NE(ran.out.find(" calls/s"), std::string::npos) << ran.out;
  }
  const Ran hello = Fnbench({});
  EXPECT_NE(hello.out.find("errors by kind: reply differs 210"), std::string::npos) << hello.out;
  const Ran error = Fnbench({"--payload", R"("error")", "--expect", "ok"});
  EXPECT_NE(error.out.find("errors by kind: error record 210"), std::string::npos) << error.out;
  // The record's type holds a carriage return and a line feed. They are printed as \x0D and \x0A,
  // so the message stays on one line.
  EXPECT_NE(error.out.find(R"(error: error record: "Bad\x0D\x0AInjected: yes" "it went \"wrong\"")"),
            std::string::npos)
      << error.out;
}

TEST_F(ScriptedFunction, TheEventComesFromAFileOrStandardInput) {
  char path[] = "/tmp/fnbench_event.XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "[1,2,3]", 7), 7);
  ::close(fd);
  EXPECT_EQ(Fnbench({"--payload-file", path}).status, 0);
  // Goes through a shell for the pipe and so does not use the Fnbench helper; it sets its own 50
  // calls with no warm-up. The "-" stands for standard input.
  const Ran piped = RunCommand({"/bin/sh", "-c",
                                "printf '{\"b\":2}' | " + kBin + "/fnbench run -n 50 --warmup 0 --port " +
                                    std::to_string(function_->port()) + " --payload-file - --expect ok"});
  EXPECT_EQ(piped.out.rfind("result    calls 50  errors 0  ", 0), 0u) << piped.out << piped.err;
  ::unlink(path);
  // The file has just been removed, so the same path now serves as the missing one. Status 2 marks
  // a command that could not be carried out as given, against 1 for calls that failed.
  const Ran missing = Fnbench({"--payload-file", path});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "fnbench: cannot read " + std::string(path) + ": no such file or directory\n");
}

TEST(Fnbench, ComparesTwoCommandsInRounds) {
  // Side b's command is several words, with env setting a variable before the function starts. Two
  // rounds of 200 calls make 400 for each side, with the warm-up left out.
  const Ran ran = RunCommand({kBin + "/fnbench", "compare", "--a", kBin + "/hello-function", "--b",
                              "env FNBENCH_SIDE=b " + kBin + "/scripted-function", "--payload", R"({"n":1})",
                              "-n", "200", "--warmup", "10", "--rounds", "2"});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("a         calls 400  errors 0  "), std::string::npos) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("b         calls 400  errors 0  "), std::string::npos) << ran.out << ran.err;
  EXPECT_NE(ran.out.find("b / a     calls/s "), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("b / a calls/s by round: "), std::string::npos) << ran.out;
}

TEST(Fnbench, RefusesEventAndCheckOptionsThatDoNotFit) {
  // No function is started for these. Each expected message is the whole of standard error, so a
  // complaint about connecting to port 1 would fail the comparison.
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"run", "--port", "1", "--expect", "maybe"},
            "--expect must be hello, same, ok or text:T, not maybe"},
           {{"run", "--port", "1", "--payload", "1", "--payload-bytes", "9"},
            "give one of --payload, --payload-file and --payload-bytes"},
           {{"compare", "--a", "x"}, "give both --a 'COMMAND' and --b 'COMMAND'"},
           {{"compare", "--a", "x", "--b", "y", "--limit", "z"}, "--limit does not go with --a and --b"},
       }) {
    std::vector<std::string> argv = {kBin + "/fnbench"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Ran ran = RunCommand(argv);
    EXPECT_EQ(ran.err, "fnbench: " + message + "\n");
    EXPECT_EQ(ran.status, 2) << message;
  }
  const Ran version = RunCommand({kBin + "/fnbench", "--version"});
  // Only the major version is pinned.
  EXPECT_EQ(version.out.rfind("fnbench 1.", 0), 0u) << version.out;
  EXPECT_EQ(version.status, 0);
}

}  // namespace
