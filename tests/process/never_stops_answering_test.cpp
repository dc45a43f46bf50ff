// Whatever other connections send or leave unsent, the process keeps
// answering fresh connections: beside calls cut inside an interface value,
// beside as many long calls as it has threads for, and beside connections
// that never let their sockets empty. Each check gives five fresh Pings 5 s
// each; none measures speed.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fnrt/invocation/messages.h"
#include "fnrt/rpc/call_headers.h"
#include "process/function_process.h"
#include "process/serving_pressure.h"
#include "support/test_peer.h"
#include "valuestream/stream_fixtures.h"

namespace process_testing {
namespace {

using fnrt::valuestream::TypeId;
using fnrt::valuestream::testing::Cat;
using fnrt::valuestream::testing::Hex;
using fnrt::valuestream::testing::Int;
using fnrt::valuestream::testing::Message;
using fnrt::valuestream::testing::Str;
using fnrt::valuestream::testing::StructDefMessage;
using fnrt::valuestream::testing::Uint;
using fnrt::valuestream::testing::ValueMessage;
using fnrt::valuestream::testing::Wire;
using test_support::TestPeer;

using NeverStopsAnswering = ServingUnderPressure;

constexpr TypeId kArgument = 1001;
constexpr TypeId kInterface = 8;

// The bytes of an interface value that names its concrete type and ends the
// message there: skipping it needs the type's definitions from a further
// message, which these peers never send.
Wire NamedInterfaceThenNothing() { return Cat({Hex("01"), Str("T")}); }

// The message that finishes it: the concrete type, a string, and its value
// "abc", then the end of the record that holds the field.
Wire InterfaceValueFinished() { return Message(Cat({Int(6), Uint(5), Hex("00 03 61 62 63 00")})); }

struct UnfinishedCall {
  std::string name;
  Wire bytes;
  Wire rest;  // what makes it a whole call
};
void PrintTo(const UnfinishedCall& c, std::ostream* out) { *out << c.name; }

// A header whose wire record has a field the process does not know, holding
// the interface value.
UnfinishedCall InTheHeader() {
  return {
      "InTheHeader",
      Cat({StructDefMessage(kHeader, "Request", {{"ServiceMethod", 6}, {"Seq", 3}, {"Extra", kInterface}}),
           ValueMessage(kHeader, Cat({Hex("01"), Str("Function.Ping"), Hex("01"), Uint(7),
                                      NamedInterfaceThenNothing()}))}),
      Cat({InterfaceValueFinished(), StructDefMessage(kArgument, "PingRequest", {}),
           ValueMessage(kArgument, Hex("00"))})};
}
// A whole header, then an Invoke argument with such a field.
UnfinishedCall InTheArgument() {
  return {"InTheArgument",
          Cat({HeaderDefinition(), Header("Function.Invoke", 7),
               StructDefMessage(kArgument, "InvokeRequest",
                                {{"Payload", 5}, {"RequestId", 6}, {"Extra", kInterface}}),
               ValueMessage(kArgument, Cat({Hex("01"), Str("{}"), Hex("01"), Str("cut"),
                                            NamedInterfaceThenNothing()}))}),
          Cat({InterfaceValueFinished(), StructDefMessage(kArgument, "PingRequest", {}),
               ValueMessage(kArgument, Hex("00"))})};
}

class UnfinishedInterfaceValue : public NeverStopsAnswering,
                                 public testing::WithParamInterface<UnfinishedCall> {};

TEST_P(UnfinishedInterfaceValue, LeavesFreshCallsAnsweredAndEarlierRepliesWritten) {
  Launch(kBinary);
  constexpr int kPeers = 50;
  // The first peer sends a Ping ahead of the cut call, in the same write:
  // its reply is made before the cut call is met, and is due at once.
  TestPeer& first = Connect(kFreshLimit);
  Wire ahead = first.Encode("Function.Ping", 1, fnrt::messages::PingRequest{});
  first.SendRaw(Cat({ahead, GetParam().bytes}));
  for (int i = 1; i < kPeers; ++i) Connect().SendRaw(GetParam().bytes);
  const auto sent = Clock::now();

  std::this_thread::sleep_for(1s);  // a first look, 1 s after the cut calls: they are all waiting
  ExpectFreshPingsAnswered("at_1s");

  fnrt::rpc::Response header;
  const bool ahead_answered = ReplyBy(first, sent + kFreshLimit, header);
  EXPECT_TRUE(ahead_answered) << "the reply to the Ping sent ahead of the cut call was not written";
  EXPECT_EQ(header.Error, "");

  if (!kSanitizedBuild) {  // the later moment only in the plain build, to keep the run short
    std::this_thread::sleep_until(sent + 10s);  // a later look: the cut calls still wait
    ExpectFreshPingsAnswered("at_10s");
  }

  // The cut call is answered once the rest of it arrives (after the Ping
  // ahead of it, if that reply was held back).
  first.SendRaw(GetParam().rest);
  if (!ahead_answered) ReplyBy(first, Clock::now() + kFreshLimit, header);
  EXPECT_EQ(header.Seq, 1u);
  EXPECT_TRUE(ReplyBy(first, Clock::now() + kFreshLimit, header)) << "the finished call was not answered";
  EXPECT_EQ(header.Seq, 7u);
  EXPECT_EQ(header.Error, "");
}

INSTANTIATE_TEST_SUITE_P(Cut, UnfinishedInterfaceValue, testing::Values(InTheHeader(), InTheArgument()),
                         [](const auto& info) { return info.param.name; });

TEST_F(NeverStopsAnswering, LongCallsAsManyAsTheThreadBoundLeaveFreshCallsAnswered) {
  // Under the sanitizers at one CPU, so that the bound is reached with few
  // threads.
  const int cpus = kSanitizedBuild ? 1 : 4;
  Launch(kLatchFunction, cpus);
  const int long_calls = ThreadBoundAt(cpus) + 2;
  // Each waits for a release that never comes, and fails after 10 s.
  for (int i = 0; i < long_calls; ++i) Connect().Call("Function.Invoke", 1, LatchEvent("\"wait\""));
  const auto sent = Clock::now();

  std::this_thread::sleep_until(sent + 2s);  // a first look, while every call still waits
  ExpectFreshPingsAnswered("at_2s");
  if (kSanitizedBuild) return;  // the later moment only in the plain build, to keep the run short
  // By now every long call has ended at its limit: Invokes have threads
  // again too.
  std::this_thread::sleep_until(sent + 20s);  // a later look
  ExpectFreshPingsAnswered("at_20s");
  const FreshCalls invokes = MakeFreshCalls(port_, "{}");
  EXPECT_TRUE(invokes.all_answered()) << "Invokes at 20 s: " << invokes.Describe();
}

TEST_F(NeverStopsAnswering, ThousandLatchCallsAtFourCpusAreEachAnsweredWithinNinetySeconds) {
  if (kSanitizedBuild) GTEST_SKIP() << "a thousand instrumented calls would test the machine";
  // A thousand at the bound of 4 CPUs (128): eight waves of calls that end
  // by their own 10 s limit. A machine with fewer CPUs has a lower bound,
  // and as many calls as make the same eight waves.
  constexpr int kWaves = 8;
  const int kCalls = std::min(1000, kWaves * ThreadBoundAt(4));
  Launch(kLatchFunction, 4, kCalls + 1000);
  const auto start = Clock::now();
  std::vector<TestPeer*> waiting;
  for (int i = 0; i < kCalls; ++i) waiting.push_back(&Connect(100s));
  for (TestPeer* peer : waiting) peer->Call("Function.Invoke", 1, LatchEvent("\"wait\""));
  TestPeer& releasing = Connect(100s);
  releasing.Call("Function.Invoke", 1, LatchEvent("\"release\""));
  // Calls waiting for a thread hold up no fresh connection.
  ExpectFreshPingsAnswered("beside_a_thousand_latch_calls");

  // The waves of each call's 10 s, and 10 s more.
  const auto deadline = start + kWaves * 10s + 10s;
  fnrt::rpc::Response header;
  const bool released = ReplyBy(releasing, deadline, header) && header.Error.empty();
  int answered = 0;
  for (TestPeer* peer : waiting) answered += ReplyBy(*peer, deadline, header) && header.Error.empty() ? 1 : 0;
  ReportFigure("latch_calls_answered", answered, "calls");
  ReportFigure(
      "latch_calls_all_answered_after_s",
      static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()), "s");
  EXPECT_TRUE(released) << "the releasing call was not answered within 90 s";
  EXPECT_EQ(answered, kCalls) << "latch calls not answered within 90 s: " << kCalls - answered;
  ExpectFreshPingsAnswered("after_the_latch_calls");
}

// One peer's connection that it never lets empty: it writes Pings whenever
// its socket takes them and reads every reply, noting its longest silence.
struct BusyConnection {
  int fd = -1;
  std::size_t burst_offset = 0;
  Clock::time_point last_heard;
  Clock::duration longest_silence{};
};

// Keeps `connections` busy with `burst` until `stop`.
void KeepBusy(std::vector<BusyConnection*> connections, const Wire& burst, const std::atomic<bool>& stop) {
  std::vector<pollfd> ready(connections.size());
  std::vector<std::uint8_t> scratch(64 * 1024);
  while (!stop) {
    for (std::size_t i = 0; i < connections.size(); ++i) ready[i] = {connections[i]->fd, POLLIN | POLLOUT, 0};
    poll(ready.data(), ready.size(), 50);
    const auto now = Clock::now();
    for (std::size_t i = 0; i < connections.size(); ++i) {
      BusyConnection& busy = *connections[i];
      if (ready[i].revents & POLLIN) {
        while (recv(busy.fd, scratch.data(), scratch.size(), MSG_DONTWAIT) > 0) busy.last_heard = now;
      }
      busy.longest_silence = std::max(busy.longest_silence, now - busy.last_heard);
      if (ready[i].revents & POLLOUT) {
        const ssize_t n = send(busy.fd, burst.data() + busy.burst_offset, burst.size() - busy.burst_offset,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) busy.burst_offset = (busy.burst_offset + static_cast<std::size_t>(n)) % burst.size();
      }
    }
  }
}

TEST_F(NeverStopsAnswering, ConnectionsThatNeverLetTheirSocketsEmptyLeaveNoneSilent) {
  constexpr int kCpus = 4;
  // Under a sanitizer each call is many times slower: fewer connections
  // there, still past the thread bound of the CPUs a 2-core machine gives
  // (64), so that turns still end; the whole crowd in the plain build.
  const int kBusyCount = kSanitizedBuild ? 80 : 192;
  const auto run = kSanitizedBuild ? 10s : 15s;
  Launch(kBinary, kCpus);
  TestPeer encoder;
  const Wire first = encoder.Encode("Function.Ping", 1, fnrt::messages::PingRequest{});
  const Wire again = encoder.Encode("Function.Ping", 1, fnrt::messages::PingRequest{});  // no definitions
  Wire burst;
  for (int i = 0; i < 256; ++i) burst.insert(burst.end(), again.begin(), again.end());

  std::vector<BusyConnection> busy(static_cast<std::size_t>(kBusyCount));
  for (BusyConnection& connection : busy) {
    TestPeer& peer = Connect();
    peer.SendRaw(first);
    connection.fd = peer.fd();
    connection.last_heard = Clock::now();
  }
  constexpr int kDrivers = 4;
  std::atomic<bool> stop{false};
  std::vector<std::thread> drivers;
  for (int d = 0; d < kDrivers; ++d) {
    std::vector<BusyConnection*> share;
    for (std::size_t i = static_cast<std::size_t>(d); i < busy.size(); i += kDrivers)
      share.push_back(&busy[i]);
    drivers.emplace_back(KeepBusy, share, std::cref(burst), std::cref(stop));
  }

  // A round of fresh Pings each second while the peers keep busy.
  const auto until = Clock::now() + run;
  long slowest_fresh_ms = 0;
  long most_threads = 0;
  int rounds_short = 0;
  std::string first_short_round;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(1s);  // paces the rounds
    const FreshCalls pings = MakeFreshCalls(port_);
    slowest_fresh_ms = std::max(slowest_fresh_ms, pings.slowest_ms);
    most_threads = std::max(most_threads, LiveThreads(pid()));
    if (!pings.all_answered() && rounds_short++ == 0) first_short_round = pings.Describe();
  }
  stop = true;
  for (auto& driver : drivers) driver.join();

  Clock::duration longest{};
  int silent_over_2s = 0;
  int silent_over_5s = 0;
  for (const BusyConnection& connection : busy) {
    longest = std::max(longest, connection.longest_silence);
    silent_over_2s += connection.longest_silence > 2s ? 1 : 0;
    silent_over_5s += connection.longest_silence > 5s ? 1 : 0;
  }
  const long longest_ms =
      static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count());
  ReportFigure("fresh_ping_slowest_beside_busy_connections_ms", slowest_fresh_ms, "ms");
  ReportFigure("busy_connections_silent_over_2s", silent_over_2s, "connections");
  ReportFigure("busy_connection_longest_silence_ms", longest_ms, "ms");
  ReportFigure("threads_beside_busy_connections", most_threads, "threads");
  EXPECT_EQ(rounds_short, 0) << "rounds of fresh Pings not all answered within 5 s, the first: "
                             << first_short_round;
  EXPECT_EQ(silent_over_5s, 0) << "of " << kBusyCount << " busy connections, silent for over 5 s (longest "
                               << longest_ms << " ms)";
  // Calls that never block need few threads: busy connections take turns on
  // threads kept near the CPUs, rather than spend the thread bound (which a
  // thread for each busy connection reaches; 34 seen at 4 CPUs, 30 at 2 shared with the peers).
  EXPECT_LE(most_threads, ThreadBoundAt(kCpus) * 3 / 4)
      << "threads at most, of a bound of " << ThreadBoundAt(kCpus);
}

}  // namespace
}  // namespace process_testing
