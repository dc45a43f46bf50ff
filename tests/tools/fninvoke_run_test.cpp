// fninvoke run and invoke: the function ends with fninvoke whatever ends
// it, a call gives up at its limit, and a function that dies is named.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer/process.h"
#include "support/eventually.h"
#include "tools/run_command.h"

namespace {

using namespace std::chrono_literals;
using test_support::Eventually;
using tools_test::Ran;
using tools_test::RunCommand;

const std::string kBin = FN_BINARY_DIR;

// Gone, or a zombie that nobody here may reap: in either case not running.
bool Ended(pid_t pid) {
  // The second field of this file is the program's name in parentheses, and the third is the state
  // letter.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The name may itself hold spaces or parentheses, so the last ")" is the one that ends it. In
  // "12 (a) b) Z 1" the state is two characters after that one.
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// Whether the process has a listening TCP socket of its own: one of its
// descriptors is a socket whose line in /proc/<pid>/net/tcp is in the
// listening state (0A).
bool Listens(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> sockets;
  std::error_code ec;
  // With an error code given, a process that has gone yields an empty range instead of an
  // exception, and the answer becomes false.
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    const std::string link = std::filesystem::read_symlink(fd.path(), ec).string();
    // A link reads like "socket:[12345]". Dropping the 8 characters in front and the bracket at
    // the end leaves the inode, here 14 - 9 = 5 digits.
    if (!ec && link.rfind("socket:[", 0) == 0) sockets.insert(link.substr(8, link.size() - 9));
  }
  // This table lists the sockets of the whole network namespace, not just those of the process,
  // which is why each line's inode must be matched against `sockets`.
  std::ifstream tcp(proc + "/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The two queue sizes are joined by a colon into one word, as are the two timer fields, so the
    // inode is the tenth word.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && sockets.contains(inode)) return true;
  }
  return false;
}

// The first child of `pid` once it has become `executable`, or -1.
pid_t ChildRunning(pid_t pid, const std::string& executable) {
  pid_t child = -1;
  Eventually(
      [&] {
        // Read again on each try, since the child may not exist yet when the first one is made.
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        if (!(children >> child)) return false;
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(child) + "/exe", ec);
        // Between fork and exec the child still runs its parent's executable, so a process id
        // alone does not show that the function has started.
        return !ec && exe.filename() == executable;
      },
      10s);
  return child;
}

TEST(FninvokeRun, TheFunctionEndsWithFninvokeWhateverEndsIt) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    const pid_t fninvoke = ::fork();
    // The child leaves only through exec or _exit, so it never runs the rest of the tests or the
    // exit handlers it inherited.
    if (fninvoke == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::execl((kBin + "/fninvoke").c_str(), "fninvoke", "run", "--payload", "\"hang\"", "--",
              (kBin + "/scripted-function").c_str(), nullptr);
      ::_exit(127);
    }
    // Waits until the function itself is running; a signal sent earlier could end fninvoke before
    // there is anything to clean up.
    const pid_t function = ChildRunning(fninvoke, "scripted-function");
    ASSERT_GT(function, 0) << sigabbrev_np(signal);
    ::kill(fninvoke, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(fninvoke, &status, 0), fninvoke);
    // SIGKILL cannot be caught, so fninvoke has no chance to stop the function itself. For that
    // case only the later wait of up to 5 seconds applies.
    if (signal == SIGKILL) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else {
      EXPECT_TRUE(WIFEXITED(status)) << sigabbrev_np(signal);
      // The shell's convention for death by a signal: SIGTERM is 15, so the status is 143.
      EXPECT_EQ(WEXITSTATUS(status), 128 + signal) << sigabbrev_np(signal);
      // Stopped before fninvoke ended, not after.
      EXPECT_TRUE(Ended(function)) << sigabbrev_np(signal);
    }
    EXPECT_TRUE(Eventually([&] { return Ended(function); }, 5s))
        << sigabbrev_np(signal) << " left " << function;
    // Keeps a failed run from leaving the function behind.
    if (!Ended(function)) ::kill(function, SIGKILL);
  }
}

// SIGTERM first, so that the function's shutdown hook runs and ends.
TEST(FninvokeRun, AStopSignalLetsTheShutdownHookRun) {
  char dir_template[] = "/tmp/fninvoke_hook.XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string err_path = dir + "/err";
  const pid_t fninvoke = ::fork();
  // The event asks for 20 seconds of sleep, so the call is still under way when the signal comes.
  // Standard error goes to a file, where the hook's lines can be read afterwards.
  if (fninvoke == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err, 2);
    ::setenv("LIFECYCLE_HOOK_MS", "100", 1);
    ::execl((kBin + "/fninvoke").c_str(), "fninvoke", "run", "--payload", R"({"sleep_ms":20000})", "--",
            (kBin + "/lifecycle-function").c_str(), nullptr);
    ::_exit(127);
  }
  const pid_t function = ChildRunning(fninvoke, "lifecycle-function");
  ASSERT_GT(function, 0);
  // The hook is set before the function listens.
  EXPECT_TRUE(Eventually([&] { return Listens(function); }, 10s));
  ::kill(fninvoke, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(fninvoke, &status, 0), fninvoke);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM);
  const std::string err = tools_test::Slurp(err_path);
  EXPECT_NE(err.find("hook started"), std::string::npos) << err;
  // The hook takes a moment to run, so this line shows that it was allowed to end and was not cut
  // off after starting.
  EXPECT_NE(err.find("hook finished"), std::string::npos) << err;
  // Checked without waiting: the function must have ended by the time fninvoke did.
  EXPECT_TRUE(Ended(function));
  std::remove(err_path.c_str());
  ::rmdir(dir.c_str());
}

TEST(FninvokeRun, GivesUpOnACallAtItsLimit) {
  const Ran run = RunCommand({kBin + "/fninvoke", "run", "--timeout-ms", "300", "--payload", "\"hang\"", "--",
                              kBin + "/scripted-function"});
  // The whole of standard error is compared, so nothing else may be printed there, not even about
  // stopping the function.
  EXPECT_EQ(run.err, "fninvoke: no reply within 300 ms\n");
  EXPECT_EQ(run.status, 1);

  // Timed against a function already running, so that only fninvoke's own
  // start comes on top of the call: given up after the limit, and well
  // before the limit and two seconds more.
  std::string error;
  const auto port = peer::FreeLoopbackPort(error);
  ASSERT_TRUE(port) << error;
  auto function = peer::ChildProcess::Start({kBin + "/scripted-function"}, *port, error);
  ASSERT_TRUE(function) << error;
  ASSERT_TRUE(peer::WaitUntilAccepting(*function, 10s, error)) << error;
  // The steady clock, because a change of the system time must not alter the measured span.
  const auto start = std::chrono::steady_clock::now();
  const Ran invoke = RunCommand({kBin + "/fninvoke", "--port", std::to_string(*port), "invoke",
                                 "--timeout-ms", "500", "--payload", "\"hang\""});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(invoke.err, "fninvoke: no reply within 500 ms\n");
  EXPECT_EQ(invoke.status, 1);
  EXPECT_GE(took, 500ms);
  // With the 500 ms limit this leaves one second for starting fninvoke and for noticing that the
  // time is up.
  EXPECT_LT(took, 1500ms) << std::chrono::duration<double>(took).count() << " s";
}

TEST(FninvokeRun, AFunctionThatDiesDuringTheCallIsNamed) {
  // Here the function is fninvoke's own child, so its wait status can name the signal.
  const Ran run =
      RunCommand({kBin + "/fninvoke", "run", "--payload", "\"die\"", "--", kBin + "/scripted-function"});
  EXPECT_EQ(run.err, "fninvoke: the function was killed by signal 9 (SIGKILL) during the call\n");
  EXPECT_EQ(run.status, 1);

  std::string error;
  const auto port = peer::FreeLoopbackPort(error);
  ASSERT_TRUE(port) << error;
  auto function = peer::ChildProcess::Start({kBin + "/scripted-function"}, *port, error);
  ASSERT_TRUE(function) << error;
  ASSERT_TRUE(peer::WaitUntilAccepting(*function, 10s, error)) << error;
  // With a function started elsewhere there is no child to wait for. All that can be seen is the
  // connection closing, so the message says only that.
  const Ran invoke =
      RunCommand({kBin + "/fninvoke", "--port", std::to_string(*port), "invoke", "--payload", "\"die\""});
  EXPECT_EQ(invoke.err, "fninvoke: the function closed the connection without a reply\n");
  EXPECT_EQ(invoke.status, 1);
}

TEST(FninvokeRun, StartsTheFunctionWithTheEnvironmentFile) {
  char path[] = "/tmp/fninvoke_env.XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // One line for each thing the file must handle: a comment, an empty line, a value with a space,
  // a variable that is already set, and an empty value.
  const std::string text = "# a comment\n\nGREETING=hello world\nHOME=/elsewhere\nEMPTY=\n";
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  // What the command prints goes to fninvoke's stderr.
  const Ran ran =
      RunCommand({kBin + "/fninvoke", "run", "--env-file", path, "--", "/bin/sh", "-c",
                  "echo \"[$GREETING][$HOME][${EMPTY-unset}]\"; exec " + kBin + "/scripted-function"});
  ::unlink(path);
  // ${EMPTY-unset} gives "unset" only for a variable that does not exist, so the empty brackets
  // show that EMPTY was set to nothing. The function then takes the shell's place through exec and
  // answers the call.
  EXPECT_EQ(ran.err, "[hello world][/elsewhere][]\n");
  EXPECT_EQ(ran.status, 0);
}

TEST(FninvokeRun, TheSizeBoundRefusesEventsAndWarnsOfReplies) {
  const std::string function = kBin + "/scripted-function";
  const Ran big = RunCommand(
      {kBin + "/fninvoke", "run", "--max-event-bytes", "4", "--payload", "\"four\"", "--", function});
  // The quotes are part of the event, so "four" is 6 bytes.
  EXPECT_EQ(big.err, "fninvoke: the event is 6 bytes, more than the 4 of --max-event-bytes\n");
  EXPECT_EQ(big.status, 2);
  // The default bound: 6 MiB and one byte is refused.
  const std::string six_mib_and_one = "\"" + std::string((6u << 20) - 1, 'x') + "\"";
  char path[] = "/tmp/fninvoke_event.XXXXXX";
  // 6 MiB is 6291456 bytes; one less of x plus two quotes makes 6291457. The event goes through a
  // file because Linux does not accept a single argument that long.
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, six_mib_and_one.data(), six_mib_and_one.size()),
            static_cast<ssize_t>(six_mib_and_one.size()));
  ::close(fd);
  const Ran default_bound = RunCommand({kBin + "/fninvoke", "run", "--payload-file", path, "--", function});
  ::unlink(path);
  EXPECT_EQ(default_bound.err,
            "fninvoke: the event is 6291457 bytes, more than the 6291456 of --max-event-bytes\n");
  EXPECT_EQ(default_bound.status, 2);

  // A reply over the bound is passed on, with a warning.
  const Ran reply =
      RunCommand({kBin + "/fninvoke", "run", "--max-event-bytes", "20", "--payload", "1", "--", function});
  // Standard output holds the reply alone; the warning goes to standard error. Only the ends of
  // the warning are compared, because the reply's size depends on values that vary.
  EXPECT_EQ(reply.out.rfind("{\"request_id\":", 0), 0u) << reply.out;
  EXPECT_EQ(reply.err.rfind("fninvoke: warning: the reply is ", 0), 0u) << reply.err;
  EXPECT_NE(reply.err.find(" bytes, more than the 20 of --max-event-bytes\n"), std::string::npos)
      << reply.err;
  EXPECT_EQ(reply.status, 0);
}

TEST(FninvokeRun, TheEventComesFromStandardInput) {
  const Ran ran = RunCommand({"/bin/sh", "-c",
                              "printf '\"from stdin\"' | " + kBin + "/fninvoke run --payload-file - -- " +
                                  kBin + "/scripted-function"});
  // Ten characters and two quotes make 12 bytes. printf adds no newline, which would have been
  // counted too.
  EXPECT_NE(ran.out.find("\"payload_bytes\":12"), std::string::npos) << ran.out << ran.err;
  EXPECT_EQ(ran.status, 0) << ran.err;
}

}  // namespace
