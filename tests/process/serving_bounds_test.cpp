// What the process holds for its peers stays bounded by what it serves now:
// threads return once calls end, even to peers that stopped reading; one
// connection's pipelined long calls get no more threads than the process
// has; idle connections keep no message storage; and memory comes back once
// many connections close.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fnrt/invocation/messages.h"
#include "fnrt/rpc/call_headers.h"
#include "process/function_process.h"
#include "process/serving_pressure.h"
#include "support/eventually.h"
#include "support/test_peer.h"
#include "valuestream/stream_fixtures.h"

namespace process_testing {
namespace {

using fnrt::valuestream::testing::Cat;
using fnrt::valuestream::testing::Hex;
using fnrt::valuestream::testing::StructDefMessage;
using fnrt::valuestream::testing::ValueMessage;
using fnrt::valuestream::testing::Wire;
using test_support::TestPeer;

using ServingBounds = ServingUnderPressure;

// A connection whose own receive buffer is small, so that replies it leaves
// unread stay in the process rather than in the kernel.
int ConnectWithSmallReceiveBuffer(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const sockaddr_in to = peer::LoopbackAddress(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  LimitWaits(fd, 20s);
  return fd;
}

// `count` Invokes whose argument record is named with 1,024 bytes and whose
// Payload has the wrong kind: 31 bytes each, refused with a reply of about
// 1.1 KiB that quotes the name.
Wire CallsRefusedAtLength(int count) {
  constexpr fnrt::valuestream::TypeId kLongNamed = 1012;
  Wire calls =
      Cat({HeaderDefinition(), StructDefMessage(kLongNamed, std::string(1024, 'N'), {{"Payload", 6}})});
  for (int seq = 1; seq <= count; ++seq) {
    const Wire call = Cat({Header("Function.Invoke", seq), ValueMessage(kLongNamed, Hex("00"))});
    calls.insert(calls.end(), call.begin(), call.end());
  }
  return calls;
}

// A whole Invoke, with the definitions a fresh connection needs, whose
// payload is a JSON string of `payload_bytes`.
Wire LargeInvoke(std::size_t payload_bytes) {
  TestPeer encoder;
  fnrt::messages::InvokeRequest large = SomeInvokeRequest("large");
  const std::string payload = "\"" + std::string(payload_bytes - 2, 'x') + "\"";
  large.Payload = fnrt::base::SharedBytes(std::vector<std::uint8_t>(payload.begin(), payload.end()));
  return encoder.Encode("Function.Invoke", 1, large);
}

TEST_F(ServingBounds, LateRepliesToPeersThatStopReadingHoldNoThread) {
  Launch(kLatchFunction);
  {
    TestPeer& warm_up = Connect();
    warm_up.Call("Function.Ping", 1, fnrt::messages::PingRequest{});
    fnrt::rpc::Response header;
    ASSERT_TRUE(ReplyBy(warm_up, Clock::now() + 10s, header));
  }
  const long idle_threads = StillReading([&] { return LiveThreads(pid()); });
  ReportFigure("idle_threads", idle_threads, "threads");

  // Each peer starts a long call, then sends calls whose replies it never
  // reads, far past what the process queues for a connection: the long
  // call's reply comes late, behind a full queue.
  const int deaf_count = kSanitizedBuild ? 8 : 32;
  std::vector<int> deaf_fds;
  for (int i = 0; i < deaf_count; ++i) {
    const int fd = ConnectWithSmallReceiveBuffer(port_);
    ASSERT_GE(fd, 0);
    peers_.push_back(std::make_unique<TestPeer>(fd));
    peers_.back()->Call("Function.Invoke", 1, LatchEvent("\"wait\""));
    deaf_fds.push_back(fd);
  }
  const Wire refused = CallsRefusedAtLength(20000);
  const std::vector<std::size_t> taken = SendWhatTheyTake(deaf_fds, refused, 1s);
  ReportFigure("refused_calls_bytes_taken_by_the_first_peer", static_cast<long>(taken[0]), "bytes");

  // The long calls have been taken over once the process has written
  // replies to every deaf peer (which wait unread in its sockets) and has
  // stopped reading what each sent.
  std::vector<uint16_t> deaf_ports;
  for (int fd : deaf_fds) deaf_ports.push_back(LocalPortOf(fd));
  std::map<std::pair<uint16_t, uint16_t>, SocketQueues> before;
  const bool held_back = test_support::Eventually(
      [&] {
        std::this_thread::sleep_for(250ms);  // paces the readings that must agree
        const auto now = TcpQueues(pid());
        bool all = true;
        for (uint16_t deaf_port : deaf_ports) {
          const auto key = std::pair(port_, deaf_port);
          const auto found = now.find(key);
          all = all && found != now.end() && found->second.unsent > 0 && before.count(key) != 0 &&
                before[key].unread == found->second.unread;
        }
        before = now;
        return all;
      },
      20s);
  ASSERT_TRUE(held_back) << "the deaf peers' calls were not served up to the queue's bound";
  TestPeer& releasing = Connect();
  releasing.Call("Function.Invoke", 1, LatchEvent("\"release\""));
  fnrt::rpc::Response header;
  ASSERT_TRUE(ReplyBy(releasing, Clock::now() + kFreshLimit, header)) << "the release was not answered";

  // Every long call has ended; no thread need wait for a peer to read.
  const long threads = FirstReadingAtMost(idle_threads + 4, 5s, [&] { return LiveThreads(pid()); });
  ReportFigure("threads_5s_after_the_late_replies", threads, "threads");
  EXPECT_LE(threads, idle_threads + 4)
      << "threads with " << deaf_count << " late replies queued for peers that do not read";
  ExpectFreshPingsAnswered("beside_the_deaf_peers");
}

TEST_F(ServingBounds, OneConnectionPipeliningLongCallsGetsNoMoreThreadsThanTheBound) {
  // Under the sanitizers at one CPU, so that the bound is passed with few
  // threads.
  const int cpus = kSanitizedBuild ? 1 : 4;
  const int calls = kSanitizedBuild ? 300 : 2000;
  Launch(kLatchFunction, cpus);
  const long bound = ThreadBoundAt(cpus);
  TestPeer& pipelining = Connect();
  Wire all;
  for (int seq = 1; seq <= calls; ++seq) {
    const Wire call =
        pipelining.Encode("Function.Invoke", static_cast<std::uint64_t>(seq), LatchEvent("\"wait\""));
    all.insert(all.end(), call.begin(), call.end());
  }
  // From another thread: a process that holds calls back stops reading them.
  std::thread sender([&] { pipelining.SendRaw(all); });

  // The calls wait 10 s each for a release that never comes; the most
  // threads seen within 3 s of them.
  long most = 0;
  for (const auto until = Clock::now() + 3s; Clock::now() < until;) {
    most = std::max(most, LiveThreads(pid()));
    std::this_thread::sleep_for(20ms);  // paces the sampling
  }
  ReportFigure("most_threads_for_one_pipelining_connection", most, "threads");
  EXPECT_LE(most, bound + 8) << "threads for " << calls << " long calls on one connection, bound " << bound;
  ExpectFreshPingsAnswered("beside_the_pipelined_calls");
  pipelining.Abort();
  sender.join();
}

TEST_F(ServingBounds, IdleConnectionsKeepNoStorageOfTheirLastLargeCall) {
  if (kSanitizedBuild) GTEST_SKIP() << "a sanitizer's shadow memory is counted in the resident size";
  constexpr int kConnections = 1000;
  Launch(kBinary, {}, kConnections + 1000);
  const Wire call = LargeInvoke(1 << 20);
  auto invoke = [&] {
    TestPeer& peer = Connect();
    peer.SendRaw(call);
    fnrt::rpc::Response header;
    EXPECT_TRUE(ReplyBy(peer, Clock::now() + 10s, header) && header.Error.empty());
  };
  invoke();
  peers_.clear();
  const long idle = StillReading([&] { return ResidentKiB(pid()); });

  for (int i = 0; i < kConnections && !HasFailure(); ++i) invoke();
  const long per_connection = (StillReading([&] { return ResidentKiB(pid()); }) - idle) * 1024 / kConnections;
  ReportFigure("rss_per_idle_connection_after_a_1_mib_invoke", per_connection, "bytes");
  EXPECT_LE(per_connection, 12 * 1024) << "bytes held by each idle connection after a 1 MiB Invoke";
}

TEST_F(ServingBounds, MemoryComesBackOnceTricklingConnectionsClose) {
  if (kSanitizedBuild) GTEST_SKIP() << "a sanitizer's shadow memory is counted in the resident size";
  constexpr int kConnections = 5000;
  constexpr std::size_t kPiece = 1024;
  constexpr int kRounds = 16;
  Launch(kBinary, {}, kConnections + 1000);
  const Wire call = LargeInvoke(64 << 10);
  {
    TestPeer& warm_up = Connect();
    warm_up.SendRaw(call);
    fnrt::rpc::Response header;
    ASSERT_TRUE(ReplyBy(warm_up, Clock::now() + 10s, header));
  }
  peers_.clear();
  const long idle = StillReading([&] { return ResidentKiB(pid()); });

  // Every connection sends its call a piece at a time, round after round,
  // and none finishes it.
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = ConnectOnce(AF_INET, port_);
    ASSERT_GE(fd, 0) << "connection " << i;
    fds.push_back(fd);
  }
  for (int round = 0; round < kRounds; ++round) {
    for (int fd : fds) send(fd, call.data() + round * kPiece, kPiece, MSG_DONTWAIT | MSG_NOSIGNAL);
    std::this_thread::sleep_for(20ms);  // paces the trickle
  }
  ReportFigure("rss_while_trickling_kib", ResidentKiB(pid()) - idle, "KiB");
  for (int fd : fds) CloseWithReset(fd);

  const long left = FirstReadingAtMost(1024, 10s, [&] { return ResidentKiB(pid()) - idle; });
  ReportFigure("rss_left_10s_after_the_trickling_connections_closed_kib", left, "KiB");
  EXPECT_LE(left, 1024) << "KiB over idle still held 10 s after " << kConnections
                        << " trickling connections closed";
  ExpectFreshPingsAnswered("after_the_close");
}

}  // namespace
}  // namespace process_testing
