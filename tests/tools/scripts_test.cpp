// The project's own scripts and Makefile, as a newcomer first meets them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tools/run_command.h"

namespace {

const std::string kBin = FN_BINARY_DIR;
const std::string kSource = FN_SOURCE_DIR;

using tools_test::Ran;
using tools_test::RunCommand;

// Command lines the scripts refuse (or answer with their usage) before they
// install, build or start anything.
TEST(Scripts, HelpAndStrayArgumentsAreAnsweredBeforeAnythingStarts) {
  // Each script that is run prints its usage, the comment at its head, and
  // starts nothing.
  const struct {
    std::string script, first_line;
  } scripts[] = {
      {"run.sh", "Builds the function (and fninvoke, to call it with) and starts it:"},
      {"test.sh", "Builds everything and runs every test. Installs what it needs on Debian 12."},
      {"scripts/start_function.sh", "Starts a function executable as run.sh does, once it is built:"},
      {"scripts/check_layers.sh",
       "Checks that every file under src/ includes only headers of its own layer or"},
      {"bench/http_front.sh", "What the HTTP front of fninvoke serve costs: wrk -c 64 -d 10s -s post.lua"},
      {"bench/serving_targets.sh",
       "serving_targets.sh: the serving core's targets, measured side by side with"},
  };
  for (const auto& s : scripts) {
    const Ran help = RunCommand({"/bin/bash", kSource + "/" + s.script, "--help"});
    EXPECT_EQ(help.status, 0) << s.script;
    EXPECT_EQ(help.err, "") << s.script;
    EXPECT_EQ(help.out.rfind(s.first_line + "\n", 0), 0u) << s.script << ":\n" << help.out;
  }
  EXPECT_NE(RunCommand({"/bin/bash", kSource + "/run.sh", "--help"}).out.find("./run.sh EXECUTABLE"),
            std::string::npos);

  const struct {
    std::vector<std::string> args;
    std::string line;
  } refusals[] = {
      {{"run.sh", "a", "extra"},
       "run.sh: unexpected argument extra (run.sh takes one EXECUTABLE at most; PORT names the port, --help "
       "tells more)"},
      {{"run.sh", "/nonexistent"}, "run.sh: /nonexistent is not an executable file"},
      {{"test.sh", "--all", "extra"}, "test.sh: unexpected argument extra (test.sh takes --all or nothing)"},
      {{"scripts/start_function.sh"},
       "start_function.sh: give the function's executable (--help tells more)"},
  };
  for (const auto& r : refusals) {
    std::vector<std::string> argv = {"/bin/bash", kSource + "/" + r.args[0]};
    argv.insert(argv.end(), r.args.begin() + 1, r.args.end());
    const Ran ran = RunCommand(argv);
    EXPECT_EQ(ran.err, r.line + "\n") << r.args[0];
    EXPECT_EQ(ran.out, "") << r.args[0];
    EXPECT_EQ(ran.status, 2) << r.args[0];
  }
}

// run.sh EXECUTABLE with PORT=0: the system picks the port, and run.sh
// names it once the function listens, from outside the function.
TEST(Scripts, RunNamesThePortTheSystemChose) {
  char dir_template[] = "/tmp/scripts_test.XXXXXX";
  const std::string err_path = std::string(::mkdtemp(dir_template)) + "/err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(err, 2);
    ::setenv("PORT", "0", 1);
    const std::string script = kSource + "/run.sh", function = kBin + "/hello-function";
    ::execl("/bin/bash", "bash", script.c_str(), function.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // "run.sh: <function> listens on localhost:<port>\n"
  const std::string listens = "run.sh: " + kBin + "/hello-function listens on localhost:";
  const auto named_port = [&](const std::string& err) -> std::string {
    const auto at = err.find(listens);
    if (at == std::string::npos || err.back() != '\n') return "";
    return err.substr(at + listens.size(), err.size() - 1 - at - listens.size());
  };
  std::string err;
  for (int i = 0; i < 1000 && named_port(err).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // pacing the polls
    err = tools_test::Slurp(err_path);
  }
  const std::string port = named_port(err);
  ASSERT_FALSE(port.empty()) << err;
  ASSERT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << err;
  const Ran ping = RunCommand({kBin + "/fninvoke", "--port", port, "ping"});
  EXPECT_EQ(ping.out, "ok\n") << ping.err;
  ::kill(pid, SIGTERM);  // the script became the function, under the process id it named
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // The start line, the port line, and not a byte from the function.
  EXPECT_EQ(tools_test::Slurp(err_path), "run.sh: starting " + kBin +
                                             "/hello-function on a port the system chooses as process " +
                                             std::to_string(pid) + " (Ctrl-C or kill " + std::to_string(pid) +
                                             " stops it)\n" + listens + port + "\n");
}

// `make` alone builds (it does not start the function), and `make help`
// lists every target of the Makefile.
TEST(Scripts, MakeBuildsByDefaultAndHelpListsEveryTarget) {
  if (::access("/usr/bin/make", X_OK) != 0) GTEST_SKIP() << "no make";
  const Ran dry = RunCommand({"/usr/bin/make", "-n", "-C", kSource});
  EXPECT_NE(dry.out.find("cmake --build build"), std::string::npos) << dry.out;
  EXPECT_EQ(dry.out.find("run.sh"), std::string::npos) << dry.out;

  const Ran help = RunCommand({"/usr/bin/make", "-s", "-C", kSource, "help"});
  EXPECT_EQ(help.status, 0) << help.err;
  std::ifstream makefile(kSource + "/Makefile");
  std::string line;
  std::set<std::string> targets;  // each "name:" that starts a line, as make reads a rule
  while (std::getline(makefile, line)) {
    const auto colon = line.find(':');
    if (colon == 0 || colon == std::string::npos || line.compare(colon, 2, ":=") == 0) continue;
    const std::string name = line.substr(0, colon);
    if (name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") == std::string::npos) targets.insert(name);
  }
  EXPECT_TRUE(targets.contains("build") && targets.contains("bench")) << "the rules were not found";
  for (const std::string& target : targets) {
    EXPECT_NE(help.out.find("  " + target + " "), std::string::npos) << target << " missing from\n"
                                                                     << help.out;
  }
}

}  // namespace
