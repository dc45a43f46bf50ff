#pragma once

// What the tests of a process under pressure from many or hostile peers
// share: fresh calls timed against a limit, replies awaited until a deadline,
// and the process's live threads and resident memory read from /proc.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fnrt/invocation/messages.h"
#include "fnrt/rpc/call_headers.h"
#include "process/function_process.h"
#include "support/test_peer.h"
#include "valuestream/stream_fixtures.h"

namespace process_testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;  // this test and the process are built alike
#else
inline constexpr bool kSanitizedBuild = false;
#endif

inline const std::string kLatchFunction = std::string(FN_BINARY_DIR) + "/latch-function";

// Calls written by hand take TypeIds from 1000 up, clear of those a
// TestPeer's own encoder gives (from 65), so both can share a connection:
// kHeader is their call header's record.
inline constexpr fnrt::valuestream::TypeId kHeader = 1000;
inline fnrt::valuestream::testing::Wire HeaderDefinition() {
  return fnrt::valuestream::testing::StructDefMessage(kHeader, "Request", {{"ServiceMethod", 6}, {"Seq", 3}});
}
inline fnrt::valuestream::testing::Wire Header(std::string_view method, std::uint64_t seq) {
  using namespace fnrt::valuestream::testing;
  return ValueMessage(kHeader, Cat({Hex("01"), Str(method), Hex("01"), Uint(seq), Hex("00")}));
}

// The threads a process started pinned to `cpus` of this test's CPUs
// serves calls with: 32 for each CPU it may use (fewer CPUs where this test
// has fewer).
inline int ThreadBoundAt(int cpus) {
  const cpu_set_t pinned = FirstCpus(cpus);
  return 32 * CPU_COUNT(&pinned);
}

// Raises this test's soft open-file limit to `wanted` if the hard limit
// allows; whether it now allows `wanted`.
inline bool RaiseOwnOpenFileLimitTo(rlim_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur >= wanted;
}

// The threads of `pid` alive now: the entries of /proc/<pid>/task.
inline long LiveThreads(pid_t pid) {
  DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (tasks == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
  closedir(tasks);
  return count;
}

// VmRSS of `pid` in KiB; -1 when it cannot be read.
inline long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Polls `read` until it returns at most `bound` or `limit` passes; the last
// reading.
template <class Read>
long FirstReadingAtMost(long bound, std::chrono::milliseconds limit, Read read) {
  long now = read();
  for (const auto until = Clock::now() + limit; now > bound && Clock::now() < until;) {
    std::this_thread::sleep_for(100ms);  // paces the readings
    now = read();
  }
  return now;
}

// A reading that has held still for a second (10 s at most): what the
// process keeps once it has nothing left to do.
template <class Read>
long StillReading(Read read) {
  long last = read();
  auto still_since = Clock::now();
  for (const auto until = still_since + 10s; Clock::now() < until && Clock::now() - still_since < 1s;) {
    std::this_thread::sleep_for(100ms);  // paces the readings
    const long now = read();
    if (now != last) still_since = Clock::now();
    last = now;
  }
  return last;
}

// Sends `bytes` on every one of `fds` as far as their sockets take them,
// going round them without waiting on any one, until all is sent or none has
// taken a byte for `stall`; how much each took.
inline std::vector<std::size_t> SendWhatTheyTake(const std::vector<int>& fds,
                                                 std::span<const std::uint8_t> bytes,
                                                 std::chrono::milliseconds stall) {
  std::vector<std::size_t> taken(fds.size(), 0);
  std::size_t done = 0;
  for (auto give_up = Clock::now() + stall; done < fds.size() && Clock::now() < give_up;) {
    bool moved = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (taken[i] == bytes.size()) continue;
      const ssize_t n =
          send(fds[i], bytes.data() + taken[i], bytes.size() - taken[i], MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) continue;
      taken[i] += static_cast<std::size_t>(n);
      done += taken[i] == bytes.size() ? 1 : 0;
      moved = true;
    }
    if (moved) {
      give_up = Clock::now() + stall;
    } else {
      std::this_thread::sleep_for(10ms);  // paces the retries while the sockets are full
    }
  }
  return taken;
}

// What waits in one TCP socket of the process: bytes it has sent that the
// peer has not acknowledged, and bytes that arrived that it has not read.
struct SocketQueues {
  long unsent = 0;
  long unread = 0;
};

// The queues of every IPv4 TCP socket that `pid` sees, by (local port,
// remote port), from /proc/<pid>/net/tcp.
inline std::map<std::pair<uint16_t, uint16_t>, SocketQueues> TcpQueues(pid_t pid) {
  std::map<std::pair<uint16_t, uint16_t>, SocketQueues> queues;
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string row;
  std::getline(table, row);  // column titles
  while (std::getline(table, row)) {
    unsigned local = 0, remote = 0;
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(row.c_str(), " %*u: %*x:%x %*x:%x %*x %lx:%lx", &local, &remote, &tx, &rx) != 4) continue;
    queues[{static_cast<uint16_t>(local), static_cast<uint16_t>(remote)}] = {static_cast<long>(tx),
                                                                             static_cast<long>(rx)};
  }
  return queues;
}

inline uint16_t LocalPortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Closes with a reset, so that thousands of closed test connections leave no
// TIME_WAIT entries behind.
inline void CloseWithReset(int fd) {
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
}

// A connection whose calls leave at once (no delayed acknowledgement holds a
// second write back) and whose reads and writes give up after `wait`.
inline std::unique_ptr<test_support::TestPeer> ConnectPeer(uint16_t port, std::chrono::milliseconds wait) {
  const int fd = ConnectOnce(AF_INET, port);
  if (fd >= 0) {
    LimitWaits(fd, wait);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return std::make_unique<test_support::TestPeer>(fd);
}

// An Invoke whose JSON payload is `event`, for the latch function.
inline fnrt::messages::InvokeRequest LatchEvent(const std::string& event) {
  fnrt::messages::InvokeRequest request = SomeInvokeRequest("latch");
  request.Payload = fnrt::base::SharedBytes(std::vector<std::uint8_t>(event.begin(), event.end()));
  return request;
}

// Reads the next reply header on `peer` (dropping its body) if it begins by
// `deadline`; false when it does not, or the connection fails.
inline bool ReplyBy(test_support::TestPeer& peer, Clock::time_point deadline, fnrt::rpc::Response& header) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd ready{peer.fd(), POLLIN, 0};
  if (poll(&ready, 1, static_cast<int>(std::max<long>(0, left.count()))) != 1) return false;
  return peer.Receive(header).ok();
}

// How a round of fresh calls went: each on a connection of its own, all at
// once, each given `limit` from its connect to its reply.
struct FreshCalls {
  int made = 0;
  int answered = 0;  // in time, without an error
  long slowest_ms = 0;

  bool all_answered() const { return made > 0 && answered == made; }
  std::string Describe() const {
    std::ostringstream out;
    out << answered << " of " << made << " fresh calls answered in time (slowest answered: " << slowest_ms
        << " ms)";
    return out.str();
  }
};

// `count` fresh connections at once, each making one call: a Ping, or when
// `invoke_event` is set an Invoke with it as payload.
inline FreshCalls MakeFreshCalls(uint16_t port, const std::string& invoke_event = "", int count = 5,
                                 std::chrono::milliseconds limit = 5s) {
  std::atomic<int> answered{0};
  std::atomic<long> slowest_ms{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < count; ++i) {
    callers.emplace_back([&] {
      const auto start = Clock::now();
      auto peer = ConnectPeer(port, limit);
      if (!peer->connected()) return;
      if (invoke_event.empty()) {
        peer->Call("Function.Ping", 1, fnrt::messages::PingRequest{});
      } else {
        peer->Call("Function.Invoke", 1, LatchEvent(invoke_event));
      }
      fnrt::rpc::Response header;
      if (!ReplyBy(*peer, start + limit, header) || header.Seq != 1 || !header.Error.empty()) return;
      const long ms = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
      ++answered;
      for (long seen = slowest_ms; ms > seen && !slowest_ms.compare_exchange_weak(seen, ms);) {
      }
    });
  }
  for (auto& caller : callers) caller.join();
  return {count, answered.load(), slowest_ms.load()};
}

constexpr auto kFreshLimit = 5s;

inline void ReportFigure(const std::string& name, long value, const std::string& unit) {
  testing::Test::RecordProperty(name, std::to_string(value));
  std::cout << "[ figure   ] " << name << ": " << value << " " << unit << std::endl;
}

// A function process started for one test, and the peers the test opened
// to it, closed before the process is checked and stopped.
class ServingUnderPressure : public testing::Test {
 protected:
  void Launch(const std::string& program, std::optional<int> cpus = {}, rlim_t open_files = 4096) {
    ASSERT_TRUE(RaiseOwnOpenFileLimitTo(open_files)) << "needs " << open_files << " open files";
    port_ = FreePort();
    process_ = std::make_unique<FunctionProcess>(LaunchOptions{.environment = ListeningEnvironment(port_),
                                                               .max_open_files = open_files,
                                                               .program = program,
                                                               .cpus = cpus});
    const int probe = ConnectWhenListening(port_);
    ASSERT_GE(probe, 0) << "the process does not listen";
    close(probe);
  }

  void TearDown() override {
    peers_.clear();
    if (!process_) return;
    EXPECT_TRUE(process_->Running());
    EXPECT_EQ(process_->Stderr(100ms), "");
  }

  // Five fresh Pings, each answered within 5 s; `when` names the moment.
  void ExpectFreshPingsAnswered(const std::string& when) {
    const FreshCalls pings = MakeFreshCalls(port_);
    ReportFigure("fresh_ping_slowest_ms_" + when, pings.slowest_ms, "ms");
    EXPECT_TRUE(pings.all_answered()) << "Pings " << when << ": " << pings.Describe();
  }

  test_support::TestPeer& Connect(std::chrono::milliseconds wait = 20s) {
    peers_.push_back(ConnectPeer(port_, wait));
    EXPECT_TRUE(peers_.back()->connected()) << std::strerror(errno);
    return *peers_.back();
  }

  pid_t pid() const { return process_->pid(); }

  uint16_t port_ = 0;
  std::unique_ptr<FunctionProcess> process_;
  std::vector<std::unique_ptr<test_support::TestPeer>> peers_;
};

}  // namespace process_testing
