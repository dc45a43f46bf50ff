#pragma once

// Starts the real executable with a controlled environment and watches it from
// outside: its exit status, what it writes to stdout and stderr, its listener.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fnrt/invocation/messages.h"
#include "peer/process.h"
#include "support/loopback.h"

namespace process_testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline const std::string kBinary = std::string(FN_BINARY_DIR) + "/hello-function";

struct LaunchOptions {
  std::vector<std::string> environment = {};    // "NAME=value" entries; nothing else is passed
  std::vector<std::string> arguments = {};      // after the program name
  std::optional<rlim_t> max_open_files = {};    // RLIMIT_NOFILE for the process
  bool inherit_ignored_ending_signals = false;  // start with SIGHUP/INT/TERM ignored and blocked
  std::string program = kBinary;                // the executable, as seen from `root`
  std::string root = {};                        // when set, the process runs chrooted to it
  std::optional<int> cpus = {};                 // when set, pinned to this many of this test's CPUs
};

// The first `count` of the CPUs this process may run on (all of them when
// there are fewer).
inline cpu_set_t FirstCpus(int count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    CPU_SET(cpu, &chosen);
    ++taken;
  }
  return chosen;
}

// Both socket time limits, so that a reply that never comes fails the read
// (and the test) instead of hanging it.
inline void LimitWaits(int fd, std::chrono::milliseconds limit) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
  const timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// An Invoke of an empty JSON object under request id `id`, due in 300 s.
inline fnrt::messages::InvokeRequest SomeInvokeRequest(const std::string& id) {
  fnrt::messages::InvokeRequest request;
  request.Payload = {'{', '}'};
  request.RequestId = id;
  request.Deadline.Seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      300;
  return request;
}

// The environment of a process that listens on `port`, logs in UTC and, in a
// sanitizer build, reports and stops as the suite's own sanitizers are told
// to, so that a fault in it ends the test at once.
inline std::vector<std::string> ListeningEnvironment(uint16_t port) {
  std::vector<std::string> environment{"_LAMBDA_SERVER_PORT=" + std::to_string(port), "TZ=UTC"};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
  }
  return environment;
}

// Reads what is available on a non-blocking descriptor within `wait`, stopping
// early at end of file.
inline std::string ReadFor(int fd, std::chrono::milliseconds wait, bool* closed = nullptr) {
  std::string out;
  const auto until = Clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) break;
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) {
      if (closed != nullptr) *closed = true;
      break;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// Reads from a non-blocking descriptor until what was read holds `text`,
// the stream ends or `wait` has passed; what was read.
inline std::string ReadUntil(int fd, std::string_view text, std::chrono::milliseconds wait) {
  std::string out;
  const auto until = Clock::now() + wait;
  bool closed = false;
  while (out.find(text) == std::string::npos && !closed && Clock::now() < until) {
    out += ReadFor(fd, std::chrono::milliseconds(10), &closed);
  }
  return out;
}

// A running function executable; killed when the object goes if still alive.
class FunctionProcess {
 public:
  explicit FunctionProcess(const LaunchOptions& options) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    // Everything the child needs is built before fork: only async-signal-safe
    // calls run between fork and exec.
    std::vector<std::string> argument_texts{options.program};
    argument_texts.insert(argument_texts.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& text : argument_texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment_texts = options.environment;
    std::vector<char*> envp;
    for (auto& text : environment_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    const std::optional<cpu_set_t> pinned =
        options.cpus ? std::optional<cpu_set_t>(FirstCpus(*options.cpus)) : std::nullopt;

    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      if (options.max_open_files) {
        const rlimit limit{*options.max_open_files, *options.max_open_files};
        setrlimit(RLIMIT_NOFILE, &limit);
      }
      if (pinned && sched_setaffinity(0, sizeof *pinned, &*pinned) != 0) _exit(125);
      sigset_t ending;
      sigemptyset(&ending);
      for (int signal_number : {SIGHUP, SIGINT, SIGTERM}) {
        sigaddset(&ending, signal_number);
        if (options.inherit_ignored_ending_signals) signal(signal_number, SIG_IGN);
      }
      sigprocmask(options.inherit_ignored_ending_signals ? SIG_BLOCK : SIG_UNBLOCK, &ending, nullptr);
      if (!options.root.empty() && (chroot(options.root.c_str()) != 0 || chdir("/") != 0)) _exit(126);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    stdout_ = out[0];
    stderr_ = err[0];
    fcntl(stdout_, F_SETFL, O_NONBLOCK);
    fcntl(stderr_, F_SETFL, O_NONBLOCK);
  }

  ~FunctionProcess() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0) close(stdout_);
    if (stderr_ >= 0) close(stderr_);
  }
  FunctionProcess(const FunctionProcess&) = delete;
  FunctionProcess& operator=(const FunctionProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The wait status once the process has ended within `timeout`.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout = 10s) {
    const auto until = Clock::now() + timeout;
    while (!status_) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        status_ = status;
        break;
      }
      if (Clock::now() >= until) break;
      std::this_thread::sleep_for(5ms);  // pacing the polls
    }
    return status_;
  }
  bool Running() {
    if (status_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }

  // All of stderr (or stdout) up to the end of the stream, waiting at most
  // `timeout`.
  std::string Stderr(std::chrono::milliseconds timeout = 10s) { return ReadFor(stderr_, timeout); }
  std::string Stdout(std::chrono::milliseconds timeout = 10s) { return ReadFor(stdout_, timeout); }
  // Stdout up to `text` (and what came with it), waiting at most `timeout`.
  std::string StdoutUntil(std::string_view text, std::chrono::milliseconds timeout = 10s) {
    return ReadUntil(stdout_, text, timeout);
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::optional<int> status_;
};

// A port that was free a moment ago, outside the range that outgoing
// connections of parallel tests draw from.
inline uint16_t FreePort() {
  std::string error;
  return peer::FreeLoopbackPort(error).value_or(0);
}

using test_support::ConnectOnce;

// Connects to 127.0.0.1:port, retrying while the process is still starting.
inline int ConnectWhenListening(uint16_t port, std::chrono::milliseconds timeout = 10s) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    const int fd = ConnectOnce(AF_INET, port);
    if (fd >= 0 || Clock::now() >= until) return fd;
    std::this_thread::sleep_for(10ms);  // pacing the retries while it starts
  }
}

// Starts the function on `port` with `open_files` as its descriptor limit
// (and the environment of ListeningEnvironment), and returns once it accepts
// connections; null, with a test failure, when it does not listen.
inline std::unique_ptr<FunctionProcess> StartListening(uint16_t port, rlim_t open_files) {
  auto process = std::make_unique<FunctionProcess>(
      LaunchOptions{.environment = ListeningEnvironment(port), .max_open_files = open_files});
  const int probe = ConnectWhenListening(port);
  EXPECT_GE(probe, 0) << "the process does not listen";
  if (probe < 0) return nullptr;
  close(probe);
  return process;
}

// The IPv4 TCP ports in LISTEN state on sockets that `pid` holds open: the
// socket inodes of /proc/<pid>/fd matched against /proc/<pid>/net/tcp.
inline std::vector<uint16_t> ListeningPorts(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::set<unsigned long> inodes;
  if (DIR* fds = opendir((base + "/fd").c_str())) {
    while (dirent* entry = readdir(fds)) {
      char target[256] = {};
      const std::string link = base + "/fd/" + entry->d_name;
      if (readlink(link.c_str(), target, sizeof target - 1) > 0) {
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
      }
    }
    closedir(fds);
  }
  std::vector<uint16_t> ports;
  std::ifstream table(base + "/net/tcp");
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    unsigned local_ip = 0, local_port = 0, remote_ip = 0, remote_port = 0, state = 0;
    unsigned long inode = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line.c_str(), " %*u: %x:%x %x:%x %x %*x:%*x %*x:%*x %*x %*u %*u %lu", &local_ip,
                    &local_port, &remote_ip, &remote_port, &state, &inode) == 6 &&
        state == 0x0A && inodes.count(inode) != 0) {
      ports.push_back(static_cast<uint16_t>(local_port));
    }
  }
  return ports;
}

}  // namespace process_testing
