// The deployable archive on a machine that has nothing else: unpacked into an
// empty root that holds only the executable, a hosts file, a services file, a
// name-service configuration naming a source that is not there, and /proc,
// the function runs chrooted there and a peer from outside gets the worked
// example's replies; a function whose handler faults shows a trace with the
// faulting line. Needs root (for chroot and mount) and the static build.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fnrt/invocation/messages.h"
#include "process/function_process.h"
#include "process/worked_example.h"
#include "support/test_peer.h"

namespace process_testing {
namespace {

namespace fs = std::filesystem;
using test_support::TestPeer;

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Runs `argv` in `directory` and returns its exit status (-1 when it did not
// exit normally).
int RunIn(const fs::path& directory, std::vector<std::string> argv) {
  std::vector<char*> pointers;
  for (auto& text : argv) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(directory.c_str()) == 0) execv(pointers[0], pointers.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::set<std::string> Entries(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename());
  return names;
}

// An empty root with one archive unpacked into it, then the files every
// image has; /proc is unmounted and the root removed whatever happens.
class ShippedRoot {
 public:
  ShippedRoot(const std::string& function, uint16_t port) : function_(function) {
    char pattern[] = "/tmp/fn-root-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    path_ = pattern;
    const std::string archive = std::string(FN_BINARY_DIR) + "/" + function + ".zip";
    if (RunIn(path_, {FN_CMAKE_COMMAND, "-E", "tar", "xf", archive}) != 0) return;
    unpacked_ = Entries(path_);
    struct stat status {};
    executable_ = stat((path_ / function).c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
                  (status.st_mode & S_IXUSR) != 0;
    WriteFile(path_ / "etc/hosts", "127.0.0.1 localhost\n");
    WriteFile(path_ / "etc/services", "fn-chroot " + std::to_string(port) + "/tcp\n");
    // Were this file followed, no lookup could succeed.
    WriteFile(path_ / "etc/nsswitch.conf", "hosts: nosuchsource\nservices: nosuchsource\n");
    fs::create_directory(path_ / "proc");
    mounted_ =
        mount("proc", (path_ / "proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
  }
  ~ShippedRoot() {
    if (path_.empty()) return;
    // Never remove files under a /proc that is still mounted.
    if (mounted_ && umount2((path_ / "proc").c_str(), MNT_DETACH) != 0) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ShippedRoot(const ShippedRoot&) = delete;
  ShippedRoot& operator=(const ShippedRoot&) = delete;

  bool ready() const { return mounted_; }
  const std::set<std::string>& unpacked() const { return unpacked_; }
  bool executable() const { return executable_; }

  LaunchOptions Launch() const {
    return {.environment = {"_LAMBDA_SERVER_PORT=fn-chroot", "TZ=UTC"},
            .program = "/" + function_,
            .root = path_};
  }

 private:
  std::string function_;
  fs::path path_;
  std::set<std::string> unpacked_;
  bool executable_ = false;
  bool mounted_ = false;
};

class ShippedArchive : public testing::Test {
 protected:
  void SetUp() override {
#if !FN_STATIC_EXECUTABLES
    GTEST_SKIP()
        << "the executables of this build are not static; the archive runs alone only from the normal build";
#endif
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root to chroot and mount /proc; run as root to check the archive";
  }
};

// The line of this source file that holds `marker`, or 0.
int LineOf(const std::string& file, const std::string& marker) {
  std::ifstream in(file);
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    if (text.find(marker) != std::string::npos) return number;
  }
  return 0;
}

TEST_F(ShippedArchive, ServesTheWorkedExampleFromAnEmptyRoot) {
  const uint16_t port = FreePort();
  ShippedRoot root("hello-function", port);
  ASSERT_TRUE(root.ready());
  EXPECT_EQ(root.unpacked(), std::set<std::string>{"hello-function"});
  EXPECT_TRUE(root.executable());

  // Type numbers are the process's own, so each exchange gets a fresh process.
  {
    FunctionProcess process(root.Launch());
    TestPeer peer(ConnectWhenListening(port));
    ASSERT_TRUE(peer.connected()) << process.Stderr(1000ms);
    peer.Call("Function.Ping", 1, fnrt::messages::PingRequest{});
    EXPECT_EQ(peer.ReadExactly(kFirstPingReply.size()), kFirstPingReply);
    EXPECT_EQ(process.Stderr(100ms), "");
  }
  FunctionProcess process(root.Launch());
  TestPeer peer(ConnectWhenListening(port));
  ASSERT_TRUE(peer.connected()) << process.Stderr(1000ms);
  peer.Call("Function.Invoke", 1, SomeInvocation());
  EXPECT_EQ(peer.ReadExactly(kFirstInvokeReply.size()), kFirstInvokeReply);
  EXPECT_EQ(process.Stderr(100ms), "");
  EXPECT_TRUE(process.Running());
}

TEST_F(ShippedArchive, FaultTraceNamesTheFaultingLine) {
  const uint16_t port = FreePort();
  ShippedRoot root("faulting-function", port);
  ASSERT_TRUE(root.ready());
  EXPECT_EQ(root.unpacked(), std::set<std::string>{"faulting-function"});

  FunctionProcess process(root.Launch());
  TestPeer peer(ConnectWhenListening(port));
  ASSERT_TRUE(peer.connected()) << process.Stderr(1000ms);
  peer.Call("Function.Invoke", 1, SomeInvocation());
  fnrt::rpc::Response header;
  fnrt::messages::InvokeResponse reply;
  const fnrt::base::Error error = peer.Receive(header, reply);
  ASSERT_TRUE(error.ok()) << error.message();
  ASSERT_NE(reply.Error, nullptr);

  const int fault_line =
      LineOf(std::string(FN_SOURCE_DIR) + "/tests/process/faulting_handler.h", "// the fault");
  ASSERT_GT(fault_line, 0);
  std::string trace;
  bool found = false;
  for (const auto& frame : reply.Error->StackTrace) {
    trace += frame->Label + " " + frame->Path + ":" + std::to_string(frame->Line) + "\n";
    found |= frame->Label == "ReadThroughNull" && frame->Path.ends_with("faulting_handler.h") &&
             frame->Line == fault_line;
  }
  EXPECT_TRUE(found) << reply.Error->Message << "\n" << trace;
}

}  // namespace
}  // namespace process_testing
