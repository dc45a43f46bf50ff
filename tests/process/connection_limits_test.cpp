// The real process holding many idle connections, and at its open-file
// limit: idle connections cost no thread, and a shortage of descriptors is
// waited out while the connections already open are served. Every test ends
// with a normal call on a fresh connection and a live process.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fnrt/invocation/messages.h"
#include "fnrt/rpc/call_headers.h"
#include "process/function_process.h"
#include "process/log_lines.h"
#include "support/process_usage.h"
#include "support/test_peer.h"

namespace process_testing {
namespace {

using test_support::Bytes;
using test_support::SettledRssKiB;
using test_support::SettledThreadCount;
using test_support::StatusNumber;
using test_support::TestPeer;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // this test and the process are built alike
#else
constexpr bool kSanitized = false;
#endif

constexpr auto kReplyWait = 20s;
const std::string kHelloWorld = "\"Hello World\"";

// A figure for the test's report.
void ReportFigure(const std::string& name, long value, const std::string& unit) {
  testing::Test::RecordProperty(name, std::to_string(value));
  std::cout << "[ figure   ] " << name << ": " << value << " " << unit << std::endl;
}

// Raises this test's own soft open-file limit as far as the hard limit
// allows; the soft limit then in force.
rlim_t RaiseOwnOpenFileLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// Closes with a reset, so that thousands of closed test connections leave no
// TIME_WAIT entries behind to use up the ports of tests running meanwhile.
void CloseAtOnce(int fd) {
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);
}

// A reply that never comes fails the read instead of hanging the test.
void LimitWaitsWithoutDelay(int fd) {
  LimitWaits(fd, kReplyWait);
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The VmRSS of `pid` over `idle_kib` once it is back within 1 MiB of it, or
// after 10 s.
long RssOverIdleWithin10s(pid_t pid, long idle_kib) {
  long rss = StatusNumber(pid, "VmRSS");
  for (const auto until = Clock::now() + 10s; rss - idle_kib > 1024 && Clock::now() < until;) {
    std::this_thread::sleep_for(200ms);  // pacing the readings
    rss = StatusNumber(pid, "VmRSS");
  }
  return rss - idle_kib;
}

// Bytes sent over loopback to the listener's `port` that the process has not
// read yet, over all its connections: what waits in its sockets and what the
// senders' sockets still hold (from /proc/<pid>/net/tcp).
long UnreadBytesTo(pid_t pid, uint16_t port) {
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // column titles
  long unread = 0;
  while (std::getline(table, line)) {
    unsigned local_port = 0, remote_port = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*u: %*x:%x %*x:%x %x %lx:%lx", &local_port, &remote_port, &state, &tx,
                    &rx) != 5) {
      continue;
    }
    if (local_port == port) unread += static_cast<long>(rx);
    if (remote_port == port) unread += static_cast<long>(tx);
  }
  return unread;
}

class ConnectionLimits : public testing::Test {
 protected:
  // Starts the process with `open_files` as its descriptor limit.
  void Launch(rlim_t open_files) {
    port_ = FreePort();
    process_ = StartListening(port_, open_files);
    ASSERT_NE(process_, nullptr);
  }

  void TearDown() override {
    for (int fd : flood_) CloseAtOnce(fd);
    if (!process_) return;
    EXPECT_LT(InvokeOnAFreshConnection("normal"), 10s);
    EXPECT_TRUE(process_->Running());
  }

  std::unique_ptr<TestPeer> Connect() {
    const int fd = ConnectOnce(AF_INET, port_);
    if (fd >= 0) LimitWaitsWithoutDelay(fd);
    return std::make_unique<TestPeer>(fd);
  }

  // An Invoke on a fresh connection, answered with the payload; how long it
  // took, from the connect to the reply.
  Clock::duration InvokeOnAFreshConnection(const std::string& id) {
    const auto start = Clock::now();
    auto peer = Connect();
    EXPECT_GE(peer->fd(), 0) << std::strerror(errno);
    ExpectInvoke(*peer, 1, id);
    return Clock::now() - start;
  }

  void ExpectInvoke(TestPeer& peer, std::uint64_t seq, const std::string& id) {
    peer.Call("Function.Invoke", seq, SomeInvokeRequest(id));
    fnrt::rpc::Response header;
    fnrt::messages::InvokeResponse reply;
    const fnrt::base::Error error = peer.Receive(header, reply);
    ASSERT_TRUE(error.ok()) << "invoke " << id << ": " << error.message();
    EXPECT_EQ(header.Seq, seq);
    EXPECT_EQ(header.Error, "");
    EXPECT_EQ(std::string(reply.Payload.begin(), reply.Payload.end()), kHelloWorld);
  }

  // Opens up to `count` more connections, stopping at the first that fails.
  void Flood(int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ConnectOnce(AF_INET, port_);
      ASSERT_GE(fd, 0) << "connection " << flood_.size() << ": " << std::strerror(errno);
      flood_.push_back(fd);
    }
  }
  void CloseFlood() {
    for (int fd : flood_) CloseAtOnce(fd);
    flood_.clear();
  }

  // Everything the process has written to stderr, after reading for `wait`.
  const std::string& ReadLog(std::chrono::milliseconds wait) {
    log_ += process_->Stderr(wait);
    return log_;
  }

  uint16_t port_ = 0;
  std::unique_ptr<FunctionProcess> process_;
  std::vector<int> flood_;
  std::string log_;
};

long Milliseconds(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
long Microseconds(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

TEST_F(ConnectionLimits, EighteenThousandIdleConnectionsHoldNoThreadEach) {
  // Small under the sanitizers, whose shadow memory and slow paths would make
  // the whole number a test of the machine.
  const int idle = kSanitized ? 1000 : 18000;
  const rlim_t descriptors = static_cast<rlim_t>(idle) + 1000;
  if (RaiseOwnOpenFileLimit() < descriptors) {
    GTEST_SKIP() << "needs an open-file hard limit of " << descriptors << " for this test and the process";
  }
  Launch(descriptors);
  const long rss_before = StatusNumber(process_->pid(), "VmRSS");

  // Every tenth connection makes a call first and then idles too.
  test_support::TestPeer encoder;
  const Bytes ping = encoder.Encode("Function.Ping", 1, fnrt::messages::PingRequest{});
  const Bytes ping_again =
      encoder.Encode("Function.Ping", 2, fnrt::messages::PingRequest{});  // no definitions
  Flood(idle);
  for (std::size_t i = 0; i < flood_.size(); i += 10) {
    ASSERT_EQ(send(flood_[i], ping.data(), ping.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ping.size()));
    pollfd reply{flood_[i], POLLIN, 0};
    ASSERT_EQ(poll(&reply, 1, 10'000), 1) << "no reply to connection " << i;
    std::uint8_t bytes[512];
    ASSERT_GT(recv(flood_[i], bytes, sizeof bytes, 0), 0);
  }

  // Threads follow the calls in progress, not the connections: right after
  // the flood, the serving threads that took its bursts are still there; once they
  // have retired, the monitor's, the pollers' and the main thread remain.
  const long threads_after_flood = StatusNumber(process_->pid(), "Threads");
  ReportFigure("threads_right_after_the_flood", threads_after_flood, "threads");
  // Instrumented serving threads take far longer to reach their park, so more of
  // them overlap there; still far from a thread per connection.
  EXPECT_LE(threads_after_flood, idle / (kSanitized ? 4 : 20)) << "with " << idle << " idle connections";
  long threads = threads_after_flood;
  const auto retired_by = Clock::now() + 10s;
  while (threads > 8 && Clock::now() < retired_by) {
    std::this_thread::sleep_for(100ms);  // pacing the readings
    threads = StatusNumber(process_->pid(), "Threads");
  }
  ReportFigure("threads_with_idle_connections", threads, "threads");
  EXPECT_LE(threads, 8) << "with " << idle << " idle connections";
  const long rss_after = StatusNumber(process_->pid(), "VmRSS");
  ReportFigure("rss_per_idle_connection", (rss_after - rss_before) * 1024 / idle, "bytes");

  // A new connection is served at once, and an idle one is taken up again.
  const auto latency = InvokeOnAFreshConnection("during the flood");
  ReportFigure("new_connection_invoke_during_flood", Microseconds(latency), "us");
  ASSERT_EQ(send(flood_[0], ping_again.data(), ping_again.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(ping_again.size()));
  pollfd ready{flood_[0], POLLIN, 0};
  EXPECT_EQ(poll(&ready, 1, 10'000), 1) << "an idle connection was not taken up again";
  std::uint8_t reply_byte = 0;
  EXPECT_GT(recv(flood_[0], &reply_byte, 1, 0), 0) << "the connection was closed";
  CloseFlood();
  EXPECT_EQ(ReadLog(100ms), "");
}

TEST_F(ConnectionLimits, ConnectionsParkedInsideLargeCallsHoldNoThreadEachAndLeaveFreshCallsServed) {
  // Small under the sanitizers, as above.
  const int parked = kSanitized ? 500 : 15000;
  const std::size_t finished = kSanitized ? 5 : 50;
  const rlim_t descriptors = static_cast<rlim_t>(parked) + 1000;
  if (RaiseOwnOpenFileLimit() < descriptors) {
    GTEST_SKIP() << "needs an open-file hard limit of " << descriptors << " for this test and the process";
  }
  Launch(descriptors);
  ExpectInvoke(*Connect(), 1, "warm-up");
  const long idle_threads = SettledThreadCount(process_->pid());
  ReportFigure("idle_threads", idle_threads, "threads");
  const long rss_idle = SettledRssKiB(process_->pid());

  // A 4 MiB Invoke, of which every connection sends 65 KiB, more than a
  // message buffer takes in one read, and stops.
  constexpr std::size_t kSentOfEach = 65 * 1024;
  fnrt::messages::InvokeRequest large = SomeInvokeRequest("large");
  std::string payload = "\"" + std::string((4 << 20) - 2, 'x') + "\"";
  large.Payload = fnrt::base::SharedBytes(std::vector<std::uint8_t>(payload.begin(), payload.end()));
  test_support::TestPeer encoder;
  const Bytes call = encoder.Encode("Function.Invoke", 1, large);
  Flood(parked);
  // Without waiting on any one connection: a process that does not read one
  // must not stall the others' sending.
  std::vector<std::size_t> sent(flood_.size(), 0);
  std::size_t all_sent = 0;
  for (auto stalled_until = Clock::now() + 30s; all_sent < flood_.size() && Clock::now() < stalled_until;) {
    bool progressed = false;
    for (std::size_t i = 0; i < flood_.size(); ++i) {
      if (sent[i] == kSentOfEach) continue;
      const ssize_t n =
          send(flood_[i], call.data() + sent[i], kSentOfEach - sent[i], MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) continue;
      sent[i] += static_cast<std::size_t>(n);
      all_sent += sent[i] == kSentOfEach ? 1 : 0;
      progressed = true;
    }
    if (progressed) {
      stalled_until = Clock::now() + 30s;
    } else {
      std::this_thread::sleep_for(10ms);  // pacing the retries while no socket takes more
    }
  }
  EXPECT_EQ(all_sent, flood_.size()) << "connections whose 65 KiB could not all be sent";
  // The parked calls' bytes are taken in as they arrive.
  long unread = UnreadBytesTo(process_->pid(), port_);
  for (const auto until = Clock::now() + 30s; unread > 0 && Clock::now() < until;) {
    std::this_thread::sleep_for(200ms);  // pacing the readings
    unread = UnreadBytesTo(process_->pid(), port_);
  }
  ReportFigure("parked_bytes_left_unread_kib", unread / 1024, "KiB");
  EXPECT_EQ(unread, 0) << "bytes of the parked calls that the process did not read";
  ReportFigure("threads_once_the_calls_parked", StatusNumber(process_->pid(), "Threads"), "threads");

  // A fresh connection is served beside them.
  {
    auto fresh = Connect();
    ASSERT_GE(fresh->fd(), 0) << std::strerror(errno);
    LimitWaits(fresh->fd(), 10s);
    const auto start = Clock::now();
    fresh->Call("Function.Ping", 1, fnrt::messages::PingRequest{});
    fnrt::rpc::Response header;
    fnrt::messages::PingResponse pong;
    const fnrt::base::Error error = fresh->Receive(header, pong);
    ASSERT_TRUE(error.ok()) << "ping beside " << parked << " parked calls: " << error.message();
    ReportFigure("fresh_ping_beside_the_parked_calls", Microseconds(Clock::now() - start), "us");
    EXPECT_EQ(header.Seq, 1u);
    EXPECT_EQ(header.Error, "");
    ExpectInvoke(*fresh, 2, "beside the parked calls");
  }
  // A call waiting for its bytes holds no thread: once the bursts of
  // arriving bytes are over, the threads are those of an idle process and a
  // few.
  long threads = StatusNumber(process_->pid(), "Threads");
  for (const auto until = Clock::now() + 3s; threads > idle_threads + 16 && Clock::now() < until;) {
    std::this_thread::sleep_for(100ms);  // pacing the readings
    threads = StatusNumber(process_->pid(), "Threads");
  }
  ReportFigure("threads_with_parked_calls", threads, "threads");
  EXPECT_LE(threads, idle_threads + 16) << "with " << parked << " calls parked";

  // Some of them finish their calls and are answered; the rest go.
  for (std::size_t i = 0; i < finished && i < flood_.size(); ++i) {
    TestPeer peer(std::exchange(flood_[i], -1));
    LimitWaitsWithoutDelay(peer.fd());
    peer.SendRaw(std::span(call).subspan(sent[i]));
    fnrt::rpc::Response header;
    fnrt::messages::InvokeResponse reply;
    const fnrt::base::Error error = peer.Receive(header, reply);
    ASSERT_TRUE(error.ok()) << "parked call " << i << " after its last bytes: " << error.message();
    EXPECT_EQ(header.Seq, 1u);
    EXPECT_EQ(header.Error, "");
    EXPECT_EQ(std::string(reply.Payload.begin(), reply.Payload.end()), kHelloWorld);
  }
  std::erase(flood_, -1);
  // What the parked calls held comes back once they close.
  CloseFlood();
  const long left = RssOverIdleWithin10s(process_->pid(), rss_idle);
  ReportFigure("rss_left_10s_after_the_parked_calls_closed_kib", left, "KiB");
  if (!kSanitized) {
    EXPECT_LE(left, 1024) << "KiB still held 10 s after " << parked << " parked calls closed";
  }
  EXPECT_EQ(ReadLog(100ms), "");
}

TEST_F(ConnectionLimits, IdleConnectionsThatMadeACallHoldLittleAndGiveItBackOnceClosed) {
  const int count = kSanitized ? 1000 : 18000;
  const rlim_t descriptors = static_cast<rlim_t>(count) + 1000;
  if (RaiseOwnOpenFileLimit() < descriptors) {
    GTEST_SKIP() << "needs an open-file hard limit of " << descriptors << " for this test and the process";
  }
  Launch(descriptors);
  // The process as it idles once it has served a connection.
  ExpectInvoke(*Connect(), 1, "warm-up");
  SettledThreadCount(process_->pid());
  const long rss_idle = SettledRssKiB(process_->pid());

  // The same bytes make the first call of every fresh connection.
  test_support::TestPeer encoder;
  const Bytes invoke = encoder.Encode("Function.Invoke", 1, SomeInvokeRequest("idle"));
  Flood(count);
  for (std::size_t i = 0; i < flood_.size(); ++i) {
    ASSERT_EQ(send(flood_[i], invoke.data(), invoke.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(invoke.size()));
    pollfd reply{flood_[i], POLLIN, 0};
    ASSERT_EQ(poll(&reply, 1, 10'000), 1) << "no reply to connection " << i;
    std::uint8_t bytes[1024];
    ASSERT_GT(recv(flood_[i], bytes, sizeof bytes, 0), 0);
  }
  SettledThreadCount(process_->pid());
  const long per_connection = (SettledRssKiB(process_->pid()) - rss_idle) * 1024 / count;
  ReportFigure("rss_per_idle_connection_that_made_a_call", per_connection, "bytes");
  // Under a sanitizer the resident memory also holds its shadow of every
  // byte, so only the plain build's figures are held to the bounds.
  if (!kSanitized) {
    EXPECT_LE(per_connection, 12 * 1024);
  }

  CloseFlood();
  const long left = RssOverIdleWithin10s(process_->pid(), rss_idle);
  ReportFigure("rss_left_10s_after_the_connections_closed_kib", left, "KiB");
  if (!kSanitized) {
    EXPECT_LE(left, 1024) << "KiB still held 10 s after " << count << " connections closed";
  }
  EXPECT_EQ(ReadLog(100ms), "");
}

TEST_F(ConnectionLimits, FloodPastTheOpenFileLimitIsWaitedOutWhileOpenConnectionsAreServed) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's run-time checks need descriptors of their own (its vptr
  // check probes memory through a pipe), so they misfire once none is left.
  GTEST_SKIP() << "needs a build without the address and undefined-behaviour sanitizers";
#endif
  constexpr rlim_t kLimit = 1024;
  constexpr int kFlood = 1100;  // past the limit, whatever the process holds besides
  constexpr std::size_t kFreedOneAtATime = 10;
  if (RaiseOwnOpenFileLimit() < kFlood + 100) GTEST_SKIP() << "needs " << kFlood + 100 << " descriptors";
  Launch(kLimit);
  auto existing = Connect();
  ASSERT_GE(existing->fd(), 0);
  ExpectInvoke(*existing, 1, "before");

  const std::string shortage =
      "rpc.Serve: accept:accept tcp 127.0.0.1:" + std::to_string(port_) + ": accept4: too many open files";
  // The lines logged so far, after reading for `wait`; each the shortage's.
  auto logged = [&](std::chrono::milliseconds wait) {
    const auto lines = ParseLogLines(ReadLog(wait));
    EXPECT_TRUE(lines || log_.empty()) << log_;
    std::size_t count = 0;
    for (const LogLine& line : lines.value_or(std::vector<LogLine>{})) {
      EXPECT_EQ(line.message, shortage);
      ++count;
    }
    return count;
  };
  // Two floods, 2 s apart, each one episode and one line: closing a flood
  // frees descriptors one at a time, each taken by the next connection
  // queued, and accepting runs short again and again until the queue is
  // drained, all within a second of the shortage before.
  for (std::size_t episode = 1; episode <= 2; ++episode) {
    Flood(kFlood);
    for (const auto until = Clock::now() + 10s; logged(50ms) < episode && Clock::now() < until;) {
    }
    // However often accepting is tried meanwhile (after 5, 10, 20, 40, 80
    // and 160 ms).
    EXPECT_EQ(logged(350ms), episode) << log_;
    ASSERT_TRUE(process_->Running());
    ExpectInvoke(*existing, 2 * episode, "during the shortage");

    // The first connections of the flood, which the process holds, one at a
    // time: each descriptor freed is taken by a connection still queued.
    for (std::size_t i = 0; i < kFreedOneAtATime; ++i) {
      CloseAtOnce(std::exchange(flood_[i], -1));
      std::this_thread::sleep_for(50ms);  // paces the freeing on purpose
    }
    std::erase(flood_, -1);
    CloseFlood();
    const auto latency = InvokeOnAFreshConnection("after the flood");
    ReportFigure("new_connection_invoke_after_flood_" + std::to_string(episode), Milliseconds(latency), "ms");
    EXPECT_LT(latency, 3s) << "accepting again takes at most the longest pause, one second";
    ExpectInvoke(*existing, 2 * episode + 1, "after the shortage");
    EXPECT_EQ(logged(2000ms), episode) << "the closing of flood " << episode << " logged again: " << log_;
  }
}

}  // namespace
}  // namespace process_testing
