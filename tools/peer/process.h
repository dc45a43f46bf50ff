#pragma once

// Loopback sockets and child processes for the peer-side tools: connect to a
// function, start one on a free port, wait until it accepts, stop it, and
// read its memory use.

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace peer {

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// 127.0.0.1 at `port`.
sockaddr_in LoopbackAddress(std::uint16_t port);

// Connects to 127.0.0.1:`port` with TCP_NODELAY on. On failure the result is
// invalid and `error` reads like "connect 127.0.0.1:9: connection refused".
Fd ConnectLoopback(std::uint16_t port, std::string& error);

// A port on 127.0.0.1 that nothing listens on at the moment of asking, taken
// below the ephemeral range so that outgoing connections cannot take it.
std::optional<std::uint16_t> FreeLoopbackPort(std::string& error);

// Writes all the bytes; false with `error` on failure.
bool WriteAll(int fd, std::span<const std::uint8_t> bytes, std::string& error);

// Raises the soft limit of open files to at least `wanted` (up to the hard
// limit, or beyond it when allowed); returns the limit now in force.
std::uint64_t RaiseFileLimit(std::uint64_t wanted);

// A started child process, stopped (SIGTERM, then waited for) when dropped.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess() { Stop(); }

  // Where the child's standard output goes: this process's standard output,
  // or its standard error (so that what the child prints stays off a stream
  // that carries results).
  enum class Output { kInherit, kToStderr };

  struct Options {
    // The child is killed (SIGKILL) when the thread that started it ends, the
    // process with it, however that ends. It starts with no signal blocked
    // and SIGINT, SIGTERM and SIGPIPE at their defaults.
    bool dies_with_parent = false;
    Output output = Output::kInherit;
    // NAME=value entries added to the inherited environment, each in place
    // of an inherited one of the same name; _LAMBDA_SERVER_PORT stays the
    // port's.
    std::vector<std::string> environment;
  };

  // Runs argv[0] (looked up on PATH when it has no slash) with the
  // environment of this process plus _LAMBDA_SERVER_PORT=`port`. The
  // arguments go to exec as they are; no shell sees them.
  static std::optional<ChildProcess> Start(const std::vector<std::string>& argv, std::uint16_t port,
                                           std::string& error);
  static std::optional<ChildProcess> Start(const std::vector<std::string>& argv, std::uint16_t port,
                                           const Options& options, std::string& error);

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

  // True while the process has not ended. When it has, `status` describes
  // how ("exited with status 1", "killed by signal 9").
  bool Running(std::string* status = nullptr);

  // SIGTERM, then wait; SIGKILL after `grace`. Returns the wait status.
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  bool reaped_ = false;
  int wait_status_ = 0;
};

// Connects again and again until the child accepts on its port (the probe
// connection is closed unused), the child ends, or `timeout` passes.
bool WaitUntilAccepting(ChildProcess& child, std::chrono::milliseconds timeout, std::string& error);

// VmRSS of the process in KiB, from /proc/<pid>/status.
std::optional<long> ResidentKiB(pid_t pid);

// Describes a wait status: "exited with status 1", "was killed by signal 15
// (SIGTERM)".
std::string DescribeWaitStatus(int status);

}  // namespace peer
