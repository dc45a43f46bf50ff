#include "peer/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <string_view>
#include <thread>

#include "fnrt/base/system_error_text.h"

extern char** environ;

namespace peer {

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test, assigning an Fd to itself would close the descriptor it is meant to keep.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Forgetting the number prevents a second close, which could hit an unrelated descriptor that
  // has since been given the same number.
  fd_ = -1;
}

sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

Fd ConnectLoopback(std::uint16_t port, std::string& error) {
  // SOCK_CLOEXEC keeps the socket out of children started later, which would otherwise hold the
  // connection open.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    error = "socket: " + fnrt::base::SystemErrorText(errno);
    return Fd();
  }
  const sockaddr_in address = LoopbackAddress(port);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    error = "connect 127.0.0.1:" + std::to_string(port) + ": " + fnrt::base::SystemErrorText(errno);
    return Fd();
  }
  // Small writes go out at once and do not wait for earlier data to be acknowledged. A failure
  // here is ignored, since the connection works without the option.
  const int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

std::optional<std::uint16_t> FreeLoopbackPort(std::string& error) {
  // Below the system's ephemeral range the kernel never places outgoing
  // connections, so a port found free here stays free until the function
  // binds it even while other peers open connections by the thousand (a port
  // the kernel picks for a socket bound to port 0 could meanwhile be handed
  // to one of them). A random start keeps parallel runs apart.
  int ephemeral_low = 32768;
  // If the file cannot be opened, 32768 stays in place.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  constexpr int kLowest = 10000;
  // With the usual 32768 the range is 10000 to 32767, 22768 ports. If the ephemeral range starts
  // too low to leave over 1000 ports beneath it, the search ends at 30000 instead.
  const int highest = ephemeral_low > kLowest + 1000 ? ephemeral_low - 1 : 30000;
  const int span = highest - kLowest + 1;
  const int first = static_cast<int>(std::random_device{}() % static_cast<unsigned>(span));
  int last_errno = 0;
  for (int i = 0; i < span; ++i) {
    // The search wraps round, so each port is tried at most once: with a span of 22768 and `first`
    // at 22767, the second try is port 10000.
    const auto port = static_cast<std::uint16_t>(kLowest + (first + i) % span);
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) break;
    const sockaddr_in address = LoopbackAddress(port);
    // The bind is only a test: returning closes the socket and leaves the port for the function to
    // bind.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return port;
    last_errno = errno;
  }
  // last_errno is zero when no bind has failed, which means socket() failed at the first try and
  // errno holds the reason.
  error = "finding a free port: " + fnrt::base::SystemErrorText(last_errno ? last_errno : errno);
  return std::nullopt;
}

bool WriteAll(int fd, std::span<const std::uint8_t> bytes, std::string& error) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; a SIGPIPE would by
    // default end this process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "write: " + fnrt::base::SystemErrorText(errno);
      return false;
    }
    // send may take only part: if 60 of 100 bytes go, the loop sends the other 40. After a
    // failure, some bytes may already have gone out.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

std::uint64_t RaiseFileLimit(std::uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur >= wanted) return limit.rlim_cur;
  rlimit raised = limit;
  raised.rlim_cur = wanted;
  // Raising the hard limit needs privilege, so this attempt may be refused as a whole.
  if (raised.rlim_max < wanted) raised.rlim_max = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return wanted;
  // Fall back to what any process may do, raising the soft limit to the hard one. With soft 1024,
  // hard 4096 and 10000 wanted, the result is 4096.
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), port_(other.port_), reaped_(other.reaped_), wait_status_(other.wait_status_) {
  // The moved-from object gives up the child, so its destructor does not stop it.
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is stopped before its pid is overwritten, so the assignment can block
    // for the grace period.
    Stop();
    pid_ = other.pid_;
    port_ = other.port_;
    reaped_ = other.reaped_;
    wait_status_ = other.wait_status_;
    other.pid_ = -1;
  }
  return *this;
}

namespace {

// fork and exec with the parent-death signal set between them, which
// posix_spawn cannot do. Between fork and exec the child only makes system
// calls: this process has other threads. A failed exec reports its errno
// through a pipe that a successful exec closes.
int ForkExecTied(char* const* args, char* const* env, ChildProcess::Output output, pid_t& pid) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return errno;
  // Read before the fork, so that the child can tell whether it has already been handed to another
  // parent.
  const pid_t parent = ::getpid();
  pid = ::fork();
  if (pid < 0) {
    const int failure = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return failure;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);  // the parent ended before the signal was asked for
    // The signal mask survives exec, so signals blocked in the calling thread would stay blocked
    // in the new program.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Exec resets handlers but keeps ignored signals ignored, so these are put back to their
    // defaults explicitly.
    for (const int signal : {SIGINT, SIGTERM, SIGPIPE}) ::signal(signal, SIG_DFL);
    // The duplicate does not inherit close-on-exec, so it stays open in the new program.
    if (output == ChildProcess::Output::kToStderr) ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::execvpe(args[0], args, env);
    const int failure = errno;
    (void)!::write(pipe_fds[1], &failure, sizeof failure);
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  // The parent's write end has to be closed by now, or the read would never see the end of the
  // pipe.
  int failure = 0;
  ssize_t n;
  do {
    n = ::read(pipe_fds[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(pipe_fds[0]);
  // A whole int means exec failed. The child is waited for here because no ChildProcess will exist
  // to do it.
  if (n == static_cast<ssize_t>(sizeof failure)) {
    ::waitpid(pid, nullptr, 0);
    return failure;
  }
  return 0;
}

}  // namespace

std::optional<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv, std::uint16_t port,
                                                std::string& error) {
  return Start(argv, port, Options{}, error);
}

std::optional<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv, std::uint16_t port,
                                                const Options& options, std::string& error) {
  if (argv.empty()) {
    error = "no command given";
    return std::nullopt;
  }
  const auto named = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
  const auto replaced = [&](std::string_view entry) {
    if (named(entry) == "_LAMBDA_SERVER_PORT=") return true;
    return std::ranges::any_of(options.environment,
                               [&](const std::string& own) { return named(own) == named(entry); });
  };
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!replaced(*e)) env_storage.emplace_back(*e);
  }
  for (const std::string& own : options.environment) {
    if (named(own) != "_LAMBDA_SERVER_PORT=") env_storage.push_back(own);
  }
  env_storage.push_back("_LAMBDA_SERVER_PORT=" + std::to_string(port));
  std::vector<char*> env;
  for (std::string& entry : env_storage) env.push_back(entry.data());
  env.push_back(nullptr);
  std::vector<std::string> args_storage = argv;
  std::vector<char*> args;
  for (std::string& arg : args_storage) args.push_back(arg.data());
  args.push_back(nullptr);

  // posix_spawn starts the child without copying this process's memory
  // (a vfork-like clone), so the start costs the same however large the
  // caller is, and it reports a failed exec as its result.
  pid_t pid = -1;
  int failure;
  if (options.dies_with_parent) {
    failure = ForkExecTied(args.data(), env.data(), options.output, pid);
  } else {
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (options.output == Output::kToStderr)
      ::posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    failure = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    ::posix_spawn_file_actions_destroy(&actions);
  }
  if (failure != 0) {
    error = "exec " + argv[0] + ": " + fnrt::base::SystemErrorText(failure);
    return std::nullopt;
  }
  ChildProcess child;
  child.pid_ = pid;
  child.port_ = port;
  return child;
}

bool ChildProcess::Running(std::string* status) {
  if (pid_ < 0) return false;
  // Once the exit is collected the system may reuse the pid, so later calls answer from the stored
  // status.
  if (!reaped_) {
    const pid_t done = ::waitpid(pid_, &wait_status_, WNOHANG);
    if (done == 0) return true;
    reaped_ = true;
  }
  if (status != nullptr) *status = DescribeWaitStatus(wait_status_);
  return false;
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  // Nothing is left to stop after an earlier Stop or a move, so calling this again is harmless.
  if (pid_ < 0) return wait_status_;
  // A child that Running has already collected gets no signal, since its pid may now belong to
  // another process.
  if (!reaped_) {
    ::kill(pid_, SIGTERM);
    const auto give_up = std::chrono::steady_clock::now() + grace;
    while (::waitpid(pid_, &wait_status_, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &wait_status_, 0);
        // SIGKILL cannot be caught or ignored, so the blocking wait above ends.
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    reaped_ = true;
  }
  pid_ = -1;
  return wait_status_;
}

bool WaitUntilAccepting(ChildProcess& child, std::chrono::milliseconds timeout, std::string& error) {
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string connect_error;
    // Connecting comes before the time check, so even a zero timeout gets one try.
    if (ConnectLoopback(child.port(), connect_error).valid()) return true;
    std::string status;
    // Checked ahead of the deadline, so a child that ended is reported with its exit status and
    // not as a timeout.
    if (!child.Running(&status)) {
      error = "the function " + status + " before accepting on port " + std::to_string(child.port());
      return false;
    }
    if (std::chrono::steady_clock::now() > give_up) {
      error = "the function did not accept on port " + std::to_string(child.port()) + " in time (" +
              connect_error + ")";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

std::optional<long> ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind from position 0 tests only the start of the line. For "VmRSS:  5120 kB", stol skips
    // the blanks and stops at the unit, giving 5120. Without such a line, or such a process, the
    // result is empty.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return std::nullopt;
}

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    // The abbreviation comes without its prefix, "TERM" for 15, and is null for a number that has
    // no name.
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return "was killed by signal " + std::to_string(WTERMSIG(status)) +
           (name != nullptr ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "ended";
}

}  // namespace peer
