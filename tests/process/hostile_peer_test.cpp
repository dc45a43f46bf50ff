// The real process against peers that are hostile, slow, numerous or gone:
// huge announced counts, deep definitions and deep JSON, unbounded map
// counts, byte-by-byte senders, a thousand pipelining connections, peers
// that vanish mid-call and peers that never read. Every test ends with a
// normal call on a fresh connection, a live process and nothing logged.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fnrt/invocation/messages.h"
#include "fnrt/rpc/call_headers.h"
#include "fnrt/valuestream/nesting_limit.h"
#include "peer/process.h"
#include "peer/wire.h"
#include "process/function_process.h"
#include "support/eventually.h"
#include "support/process_usage.h"
#include "support/tcp_queues.h"
#include "support/test_peer.h"
#include "valuestream/stream_fixtures.h"

namespace process_testing {
namespace {

using fnrt::valuestream::TypeId;
using fnrt::valuestream::testing::Hex;
using fnrt::valuestream::testing::MapDefMessage;
using fnrt::valuestream::testing::Str;
using fnrt::valuestream::testing::StructDefMessage;
using fnrt::valuestream::testing::Uint;
using fnrt::valuestream::testing::ValueMessage;
using fnrt::valuestream::testing::Wire;
using test_support::CpuTime;
using test_support::LocalPort;
using test_support::QueuedBytes;
using test_support::Queues;
using test_support::SettledRssKiB;
using test_support::TestPeer;

constexpr auto kReplyWait = 20s;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // this test and the process are built alike
#else
constexpr bool kSanitized = false;
#endif
constexpr rlim_t kOpenFiles = 8192;  // for the process and for this test

const std::string kHelloWorld = "\"Hello World\"";

void Append(Wire& to, const Wire& more) { to.insert(to.end(), more.begin(), more.end()); }
Wire operator+(Wire a, const Wire& b) {
  Append(a, b);
  return a;
}

std::string AsText(const fnrt::messages::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

void RaiseOwnOpenFileLimit(rlim_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Calls written by hand use TypeIds from 1000 up, so that a TestPeer's own
// encoder (which numbers its types from 65) can go on calling on the same
// connection: kHeader the request header record, kArgument the argument
// record of each test, defined by the test.
constexpr TypeId kHeader = 1000;
constexpr TypeId kArgument = 1001;
Wire HeaderDefinition() { return StructDefMessage(kHeader, "Request", {{"ServiceMethod", 6}, {"Seq", 3}}); }
Wire Header(std::string_view method, std::uint64_t seq) {
  return ValueMessage(kHeader, Hex("01") + Str(method) + Hex("01") + Uint(seq) + Hex("00"));
}
Wire PingDefinition() { return StructDefMessage(kArgument, "PingRequest", {}); }
Wire PingValue() { return ValueMessage(kArgument, Hex("00")); }

class HostilePeer : public testing::Test {
 protected:
  void SetUp() override {
    RaiseOwnOpenFileLimit(kOpenFiles);
    port_ = FreePort();
    process_ = StartListening(port_, kOpenFiles);
    ASSERT_NE(process_, nullptr);
  }

  void TearDown() override {
    ExpectNormalCall();
    EXPECT_TRUE(process_->Running());
    EXPECT_EQ(process_->Stderr(100ms), "");
  }

  // A peer on a fresh connection. Its calls leave at once, as the platform's
  // do: without TCP_NODELAY a write that follows one not yet acknowledged
  // would wait for the delayed acknowledgement.
  std::unique_ptr<TestPeer> Connect(std::chrono::milliseconds wait = kReplyWait) {
    const int fd = ConnectOnce(AF_INET, port_);
    if (fd >= 0) {
      LimitWaits(fd, wait);
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return std::make_unique<TestPeer>(fd);
  }

  // An Invoke on a fresh connection, answered with the payload.
  void ExpectNormalCall() {
    auto peer = Connect();
    ASSERT_GE(peer->fd(), 0);
    peer->Call("Function.Invoke", 1, SomeInvokeRequest("normal"));
    fnrt::rpc::Response header;
    fnrt::messages::InvokeResponse reply;
    const fnrt::base::Error error = peer->Receive(header, reply);
    ASSERT_TRUE(error.ok()) << "normal call after the test: " << error.message();
    EXPECT_EQ(header.Seq, 1u);
    EXPECT_EQ(header.Error, "");
    EXPECT_EQ(AsText(reply.Payload), kHelloWorld);
  }

  void ExpectPing(TestPeer& peer, std::uint64_t seq) {
    peer.Call("Function.Ping", seq, fnrt::messages::PingRequest{});
    fnrt::rpc::Response header;
    fnrt::messages::PingResponse reply;
    const fnrt::base::Error error = peer.Receive(header, reply);
    ASSERT_TRUE(error.ok()) << "ping " << seq << ": " << error.message();
    EXPECT_EQ(header.Seq, seq);
    EXPECT_EQ(header.Error, "");
  }

  pid_t pid() const { return process_->pid(); }

  uint16_t port_ = 0;
  std::unique_ptr<FunctionProcess> process_;
};

void ReportFigure(const std::string& name, long value, const std::string& unit) {
  testing::Test::RecordProperty(name, std::to_string(value));
  std::cout << "[ figure   ] " << name << ": " << value << " " << unit << std::endl;
}

TEST_F(HostilePeer, AnnouncedHugeMessageCostsOnlyTheBytesThatArrive) {
  auto peer = Connect();
  ExpectPing(*peer, 1);  // the connection's reader is up and has read a call
  const long before = SettledRssKiB(pid());
  // The largest count accepted, 2^30 - 1, then ten bytes of the body.
  peer->SendRaw(Wire{Uint((std::uint64_t{1} << 30) - 1) + Wire(10, 0xAB)});
  // Measured once the process has read all of it: nothing left in either
  // end's queue.
  const uint16_t peer_port = LocalPort(peer->fd());
  ASSERT_TRUE(test_support::Eventually([&] {
    const Queues sent = QueuedBytes(pid(), peer_port, port_), arrived = QueuedBytes(pid(), port_, peer_port);
    return sent.send == 0 && arrived.receive == 0;
  })) << "the process did not read the announced message's first bytes";
  const long grown = SettledRssKiB(pid()) - before;
  ReportFigure("rss_growth_for_huge_count_kib", grown, "KiB");
  EXPECT_LT(grown, 16 * 1024);
}

TEST_F(HostilePeer, DeepDefinitionChainAndDeepJsonGetReplies) {
  // Definitions 2000 ... 11999, each record holding the next in a field Next,
  // the last one empty; the argument record carries the chain's head in
  // Chain, a field the process does not know and so skips.
  constexpr int kChain = 10'000;
  constexpr TypeId kHead = 2000;
  Wire stream = HeaderDefinition();
  Append(stream, Header("Function.Invoke", 1));
  for (int i = 0; i < kChain; ++i) {
    const TypeId id = kHead + i;
    if (i + 1 < kChain) {
      Append(stream, StructDefMessage(id, "Link", {{"Next", id + 1}}));
    } else {
      Append(stream, StructDefMessage(id, "Link", {}));
    }
  }
  Append(stream,
         StructDefMessage(kArgument, "InvokeRequest",
                          {{"Payload", 5}, {"RequestId", 6}, {"ClientContext", 5}, {"Chain", kHead}}));
  // A value using the whole chain: field Next of every level, then the ends.
  Wire chain_value = Hex("01 02 7B 7D 01") + Str("deep") + Hex("02");
  chain_value.insert(chain_value.end(), kChain - 1, 0x01);
  chain_value.insert(chain_value.end(), kChain, 0x00);
  chain_value.push_back(0x00);
  Append(stream, ValueMessage(kArgument, chain_value));
  // Then a call whose client context opens a million arrays.
  Append(stream, Header("Function.Invoke", 2));
  Append(stream, ValueMessage(kArgument, Hex("01 02 7B 7D 01") + Str("brackets") + Hex("01") +
                                             Str(std::string(1'000'000, '[')) + Hex("00")));

  auto peer = Connect();
  peer->SendRaw(stream);

  fnrt::rpc::Response header;
  const fnrt::base::Error first = peer->Receive(header);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(header.Seq, 1u);
  EXPECT_EQ(header.Error, fnrt::valuestream::NestingTooDeep().message());

  fnrt::messages::InvokeResponse reply;
  const fnrt::base::Error second = peer->Receive(header, reply);
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_EQ(header.Seq, 2u);
  EXPECT_EQ(header.Error, "");
  EXPECT_TRUE(reply.Payload.empty());
  ASSERT_NE(reply.Error, nullptr) << "a client context of a million [ was taken as JSON";
  EXPECT_FALSE(reply.Error->Message.empty());
}

struct HugeMap {
  std::string name;
  std::string method;  // the argument is skipped as a field, or discarded whole
  bool as_field;
};

void PrintTo(const HugeMap& c, std::ostream* out) { *out << c.name; }

class HugeMapTest : public HostilePeer, public testing::WithParamInterface<HugeMap> {};

TEST_P(HugeMapTest, IsRefusedWithinASecond) {
  // A record without fields and a map from it to it: entries that read as
  // empty at the end of a message without consuming a byte. 2^62 of them,
  // with three entries' worth of bytes.
  constexpr TypeId kNothing = 1002;
  constexpr TypeId kMap = 1003;
  Wire stream = HeaderDefinition();
  Append(stream, Header(GetParam().method, 1));
  Append(stream, StructDefMessage(kNothing, "Nothing", {}));
  Append(stream, MapDefMessage(kMap, kNothing, kNothing));
  const Wire huge_map = Uint(std::uint64_t{1} << 62) + Hex("00 00 00 00 00 00");
  if (GetParam().as_field) {
    Append(stream, StructDefMessage(kArgument, "InvokeRequest", {{"Payload", 5}, {"Extra", kMap}}));
    Append(stream, ValueMessage(kArgument, Hex("01 02 7B 7D 01") + huge_map));
  } else {
    Append(stream, ValueMessage(kMap, Hex("00") + huge_map));
  }

  auto peer = Connect(1s);
  peer->SendRaw(stream);
  fnrt::rpc::Response header;
  const fnrt::base::Error error = peer->Receive(header);
  ASSERT_TRUE(error.ok()) << "no reply within a second: " << error.message();
  EXPECT_EQ(header.Seq, 1u);
  EXPECT_NE(header.Error, "");
  LimitWaits(peer->fd(), kReplyWait);
  ExpectPing(*peer, 2);  // the stream is still in step
}

INSTANTIATE_TEST_SUITE_P(Skips, HugeMapTest,
                         testing::Values(HugeMap{"UnknownFieldOfTheArgument", "Function.Invoke", true},
                                         HugeMap{"ArgumentOfAnUnknownMethod", "Function.Nothing", false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(HostilePeer, PeerSendingOneBytePerTenthOfASecondHoldsUpNoOtherConnection) {
  Wire call = HeaderDefinition();
  Append(call, Header("Function.Ping", 9));
  Append(call, PingDefinition());
  Append(call, PingValue());
  auto slow = Connect();
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> dribbled{0};
  std::thread dribbler([&] {
    while (!stop && dribbled + 1 < call.size()) {
      slow->SendRaw(Wire{call[dribbled.load()]});
      ++dribbled;
      std::this_thread::sleep_for(100ms);  // paces the slow peer on purpose
    }
  });
  // Inside the first message before the fast peer starts.
  if (!test_support::Eventually([&] { return dribbled >= 3; })) {
    stop = true;
    dribbler.join();
    FAIL() << "the slow peer sent " << dribbled << " bytes in 10 s";
  }

  auto fast = Connect();
  const auto start = Clock::now();
  for (std::uint64_t seq = 1; seq <= 2000 && !HasFailure(); ++seq) ExpectPing(*fast, seq);
  const auto took = Clock::now() - start;
  stop = true;
  dribbler.join();
  EXPECT_LT(took, 10s) << "2,000 calls beside a slow peer took "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  // The slow call is answered once the rest of it arrives.
  slow->SendRaw(Wire(call.begin() + static_cast<std::ptrdiff_t>(dribbled.load()), call.end()));
  fnrt::rpc::Response header;
  fnrt::messages::PingResponse reply;
  const fnrt::base::Error error = slow->Receive(header, reply);
  ASSERT_TRUE(error.ok()) << error.message();
  EXPECT_EQ(header.Seq, 9u);
  EXPECT_EQ(header.Error, "");
}

TEST_F(HostilePeer, ThousandConnectionsPipeliningHundredCallsEachGetEveryReply) {
  constexpr int kConnections = 1000;
  constexpr int kCalls = 100;
  constexpr int kThreads = 8;
  std::vector<std::unique_ptr<TestPeer>> peers;
  for (int i = 0; i < kConnections; ++i) {
    peers.push_back(Connect(60s));
    ASSERT_GE(peers.back()->fd(), 0) << "connection " << i << ": " << std::strerror(errno);
  }
  // Seq c of connection i is i * 1000 + c; odd ones are Pings, even ones Invokes.
  auto seq_of = [](int connection, int call) { return std::uint64_t(connection) * 1000 + call + 1; };
  auto run_on_all = [&](auto work) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < kConnections; i += kThreads) work(i, *peers[i]);
      });
    }
    for (auto& thread : threads) thread.join();
  };
  run_on_all([&](int i, TestPeer& peer) {
    for (int c = 0; c < kCalls; ++c) {
      const std::uint64_t seq = seq_of(i, c);
      if (seq % 2 == 1) {
        peer.Call("Function.Ping", seq, fnrt::messages::PingRequest{});
      } else {
        peer.Call("Function.Invoke", seq, SomeInvokeRequest(std::to_string(seq)));
      }
    }
  });
  std::vector<std::string> faults(kConnections);
  run_on_all([&](int i, TestPeer& peer) {
    std::set<std::uint64_t> missing;
    for (int c = 0; c < kCalls; ++c) missing.insert(seq_of(i, c));
    std::ostringstream fault;
    for (int c = 0; c < kCalls && fault.str().empty(); ++c) {
      fnrt::rpc::Response header;
      if (fnrt::base::Error error = peer.ReceiveHeader(header)) {
        fault << "reply " << c << ": " << error.message();
        break;
      }
      const bool ping = header.Seq % 2 == 1;
      if (missing.erase(header.Seq) != 1) fault << "unexpected or repeated Seq " << header.Seq;
      if (header.ServiceMethod != (ping ? "Function.Ping" : "Function.Invoke") || !header.Error.empty())
        fault << "Seq " << header.Seq << ": " << header.ServiceMethod << " [" << header.Error << "]";
      if (ping) {
        fnrt::messages::PingResponse body;
        if (fnrt::base::Error error = peer.ReceiveBody(body)) fault << "body: " << error.message();
      } else {
        fnrt::messages::InvokeResponse body;
        if (fnrt::base::Error error = peer.ReceiveBody(body)) fault << "body: " << error.message();
        if (AsText(body.Payload) != kHelloWorld)
          fault << "Seq " << header.Seq << " payload " << AsText(body.Payload);
      }
    }
    if (fault.str().empty() && !missing.empty()) fault << missing.size() << " replies missing";
    faults[i] = fault.str();
  });
  for (int i = 0; i < kConnections; ++i) EXPECT_EQ(faults[i], "") << "connection " << i;
}

// How a peer leaves in the middle of a call.
struct Vanishing {
  std::string name;
  Wire sent;           // what it writes before it goes
  bool reset = false;  // leaves with a reset instead of an orderly close
};

Wire ManyInvokes(int count) {
  Wire stream = HeaderDefinition();
  Append(stream, StructDefMessage(kArgument, "InvokeRequest", {{"Payload", 5}, {"RequestId", 6}}));
  for (int seq = 1; seq <= count; ++seq) {
    Append(stream, Header("Function.Invoke", seq));
    Append(stream,
           ValueMessage(kArgument, Hex("01 02 7B 7D 01") + Str("r" + std::to_string(seq)) + Hex("00")));
  }
  return stream;
}

std::vector<Vanishing> VanishingPeers() {
  const Wire header = HeaderDefinition() + Header("Function.Ping", 1);
  const Wire whole_call = header + PingDefinition() + PingValue();
  const Wire many = ManyInvokes(500);
  std::vector<Vanishing> cases{
      {"InsideTheFirstCount", Hex("FE 01")},
      {"InsideTheHeaderDefinition", Wire(header.begin(), header.begin() + 20)},
      {"BetweenHeaderAndArgument", header},
      {"InsideTheArgument", Wire(whole_call.begin(), whole_call.end() - 2)},
      {"WithACallRunning", whole_call},
      {"WithRepliesComing", many},
  };
  const std::size_t orderly = cases.size();
  for (std::size_t i = 0; i < orderly; ++i) cases.push_back({cases[i].name + "ByReset", cases[i].sent, true});
  return cases;
}

TEST_F(HostilePeer, PeersThatVanishMidRequestOrMidReplyLeaveOthersServed) {
  auto steady = Connect();
  std::uint64_t seq = 1;
  ExpectPing(*steady, seq++);
  for (int round = 0; round < 3; ++round) {
    for (const Vanishing& v : VanishingPeers()) {
      SCOPED_TRACE(v.name);
      std::vector<std::unique_ptr<TestPeer>> gone;
      for (int i = 0; i < 10; ++i) {
        gone.push_back(Connect());
        gone.back()->SendRaw(v.sent);
      }
      for (auto& peer : gone) {
        if (v.reset) {
          peer->Abort();
        } else {
          peer->Close();
        }
      }
      ExpectPing(*steady, seq++);
    }
  }
}

// The CPU time `pid` used while `run` ran, in microseconds; a failure when
// it cannot be read.
template <class Run>
double CpuUsWhile(pid_t pid, Run run) {
  const std::chrono::nanoseconds before = CpuTime(pid);
  run();
  const std::chrono::nanoseconds after = CpuTime(pid);
  if (before.count() < 0 || after.count() < 0)
    ADD_FAILURE() << "the CPU time of process " << pid << " is unreadable";
  return std::chrono::duration<double, std::micro>(after - before).count();
}

// The definition of the argument record kArgument: `count` int fields F0 ...,
// the last one without a name, which no value of it can get past.
Wire WideArgumentWithANamelessLastField(int count) {
  std::vector<std::pair<std::string, TypeId>> fields;
  for (int i = 0; i < count; ++i) fields.emplace_back(i + 1 < count ? "F" + std::to_string(i) : "", 2);
  Wire out;
  peer::AppendMessage(out, peer::StructDefinitionBody(kArgument, "InvokeRequest", fields));
  return out;
}

TEST_F(HostilePeer, RepeatedFailedMatchCostsLittleCpu) {
  // Each call names the argument record that cannot be matched; trying the
  // match afresh costs the whole field list every time.
  const int fields = kSanitized ? 10'000 : 100'000;
  constexpr int kCalls = 2000;
  auto peer = Connect();
  Wire call = Header("Function.Invoke", 1) + ValueMessage(kArgument, Hex("00"));
  peer->SendRaw(HeaderDefinition() + WideArgumentWithANamelessLastField(fields) + call);
  fnrt::rpc::Response header;
  ASSERT_TRUE(peer->Receive(header).ok());
  const std::string refusal = header.Error;
  EXPECT_NE(refusal.find("empty name for remote field of type InvokeRequest"), std::string::npos) << refusal;

  Wire calls;
  for (int seq = 2; seq < 2 + kCalls; ++seq)
    Append(calls, Header("Function.Invoke", seq) + ValueMessage(kArgument, Hex("00")));
  int same = 0;
  const double per_call_us = CpuUsWhile(pid(),
                                        [&] {
                                          std::thread writer([&] { peer->SendRaw(calls); });
                                          for (int i = 0; i < kCalls; ++i) {
                                            if (!peer->Receive(header).ok()) break;
                                            same += header.Error == refusal ? 1 : 0;
                                          }
                                          writer.join();
                                        }) /
                             kCalls;
  EXPECT_EQ(same, kCalls) << "every call refused as the first was";
  ReportFigure("cpu_per_failed_match_ns", std::lround(per_call_us * 1000), "ns");
  // Redone each time, the match costs milliseconds per call at these sizes.
  EXPECT_LT(per_call_us, kSanitized ? 2000 : 250);
}

// The process's CPU per call over `count` calls pipelined on `peer` (sent
// by another thread while the replies are read), in microseconds; each
// reply header is handed to `check`.
template <class Check>
double CpuPerCallUs(pid_t pid, TestPeer& peer, const Wire& calls, int count, Check check) {
  fnrt::rpc::Response header;
  return CpuUsWhile(pid,
                    [&] {
                      std::thread writer([&] { peer.SendRaw(calls); });
                      for (int i = 0; i < count; ++i) {
                        if (!peer.Receive(header).ok()) {
                          ADD_FAILURE() << "reply " << i << " of " << count << " not read";
                          break;
                        }
                        check(header);
                      }
                      writer.join();
                    }) /
         count;
}

// `count` calls of Function.Invoke with the argument type `argument`, a
// 31-byte call each.
Wire InvokeCalls(int count, TypeId argument) {
  Wire calls;
  for (int seq = 1; seq <= count; ++seq) {
    Append(calls, Header("Function.Invoke", seq) + ValueMessage(argument, Hex("00")));
  }
  return calls;
}

// VmHWM of `pid` in KiB, -1 when it cannot be read.
long PeakRssKiB(pid_t pid) { return test_support::StatusNumber(pid, "VmHWM"); }

// What a peer that never reads is sent back: the calls it writes, split into
// the first (with every definition the rest need) and the rest.
struct DeafPeer {
  std::string name;
  Wire first_call;
  Wire other_calls;
  int calls = 0;
  bool error_replies = false;  // every reply is an error reply, else a success
};

void PrintTo(const DeafPeer& c, std::ostream* out) { *out << c.name; }

// Invokes of 31 bytes answered with 42-byte replies.
DeafPeer SmallReplies() {
  constexpr int kCalls = 100'000;
  const Wire all = ManyInvokes(kCalls);
  const auto first = static_cast<std::ptrdiff_t>(ManyInvokes(1).size());
  return {"SmallReplies", Wire(all.begin(), all.begin() + first), Wire(all.begin() + first, all.end()),
          kCalls, false};
}

// One definition of the argument whose record name is as long as an error
// text quotes one and whose Payload has the wrong kind: every later Invoke of
// 31 bytes is refused with a reply of about 1.1 KiB that names it.
DeafPeer LongErrorReplies() {
  constexpr int kCalls = 20'000;
  constexpr TypeId kLongNamed = 1012;
  Wire first = HeaderDefinition();
  peer::AppendMessage(first,
                      peer::StructDefinitionBody(kLongNamed, std::string(1024, 'N'), {{"Payload", 6}}));
  Append(first, Header("Function.Invoke", 1) + ValueMessage(kLongNamed, Hex("00")));
  Wire rest;
  for (int seq = 2; seq <= kCalls; ++seq) {
    Append(rest, Header("Function.Invoke", seq) + ValueMessage(kLongNamed, Hex("00")));
  }
  return {"LongErrorReplies", first, rest, kCalls, true};
}

class NeverReadingPeerTest : public HostilePeer, public testing::WithParamInterface<DeafPeer> {};

TEST_P(NeverReadingPeerTest, HoldsAFewTimesWhatItSentAndGetsEveryReplyOnceItReads) {
  const DeafPeer& deaf_peer = GetParam();
  auto other = Connect();
  ExpectPing(*other, 1);
  // A small receive buffer on the deaf side keeps the replies in the process
  // rather than in the kernel.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const sockaddr_in to = peer::LoopbackAddress(port_);
  ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  LimitWaits(fd, 60s);
  TestPeer deaf(fd);

  // One call first, so that the connection's reader and its definitions
  // exist before the baseline is taken.
  deaf.SendRaw(deaf_peer.first_call);
  ExpectPing(*other, 2);
  const long before = SettledRssKiB(pid());

  // The rest from another thread, counting what the kernel took: a process
  // that stops reading makes the sending wait until replies are read.
  std::atomic<std::size_t> sent{deaf_peer.first_call.size()};
  std::thread sender([&] {
    const Wire& calls = deaf_peer.other_calls;
    for (std::size_t at = 0; at < calls.size();) {
      const ssize_t n = send(fd, calls.data() + at, calls.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
      sent += static_cast<std::size_t>(n);
    }
  });
  // Settled once the bytes still unread by the process no longer change:
  // all of them read, or reading held back for the replies to drain.
  const uint16_t deaf_port = LocalPort(fd);
  auto unread = [&] {
    return QueuedBytes(pid(), deaf_port, port_).send + QueuedBytes(pid(), port_, deaf_port).receive;
  };
  long last = -1;
  for (const auto until = Clock::now() + 60s; process_->Running() && Clock::now() < until;) {
    std::this_thread::sleep_for(200ms);  // pacing the readings
    const long now = unread();
    if (now == last && sent > deaf_peer.first_call.size()) break;
    last = now;
  }
  ExpectPing(*other, 3);  // served meanwhile
  const long held = SettledRssKiB(pid()) - before;
  const long peak = PeakRssKiB(pid()) - before;
  const long sent_kib = static_cast<long>(sent / 1024);
  ReportFigure("deaf_peer_sent_kib", sent_kib, "KiB");
  ReportFigure("deaf_peer_unread_by_the_process_kib", unread() / 1024, "KiB");
  ReportFigure("deaf_peer_held_kib", held, "KiB");
  ReportFigure("deaf_peer_peak_kib", peak, "KiB");
  ReportFigure(
      "reply_bytes_in_socket_buffers_kib",
      (QueuedBytes(pid(), port_, deaf_port).send + QueuedBytes(pid(), deaf_port, port_).receive) / 1024,
      "KiB");
  // Under a sanitizer the resident memory also holds its shadow of every
  // byte, so only the plain build's figures are held to the bound.
  constexpr long kBaseKiB = 1024;  // what any connection may hold besides
  if (!kSanitized) {
    EXPECT_LE(held, 4 * sent_kib + kBaseKiB) << "KiB held for " << sent_kib << " KiB sent";
    EXPECT_LE(peak, 8 * sent_kib + kBaseKiB) << "KiB at the peak for " << sent_kib << " KiB sent";
  }

  // Once the peer reads, every reply comes, each call's once.
  std::vector<bool> answered(static_cast<std::size_t>(deaf_peer.calls) + 1, false);
  std::string first_error;
  for (int i = 0; i < deaf_peer.calls; ++i) {
    fnrt::rpc::Response header;
    const fnrt::base::Error error = deaf.Receive(header);
    ASSERT_TRUE(error.ok()) << "reply " << i + 1 << " of " << deaf_peer.calls << ": " << error.message();
    ASSERT_TRUE(header.Seq >= 1 && header.Seq <= answered.size() - 1 && !answered[header.Seq])
        << "unexpected or repeated Seq " << header.Seq;
    answered[header.Seq] = true;
    if (first_error.empty()) first_error = header.Error;
    ASSERT_EQ(header.Error.empty(), !deaf_peer.error_replies) << header.Error.substr(0, 80);
    ASSERT_EQ(header.Error, first_error) << "Seq " << header.Seq;
  }
  if (deaf_peer.error_replies) {
    EXPECT_NE(first_error.find("for received field " + std::string(1024, 'N') + ".Payload"),
              std::string::npos)
        << first_error.substr(0, 80);
  }
  sender.join();
  EXPECT_EQ(sent.load(), deaf_peer.first_call.size() + deaf_peer.other_calls.size());
  ExpectPing(*other, 4);
}

INSTANTIATE_TEST_SUITE_P(Replies, NeverReadingPeerTest, testing::Values(SmallReplies(), LongErrorReplies()),
                         [](const auto& info) { return info.param.name; });

// Well-formed Invokes of 31 bytes each on a fresh connection, answered with
// the payload: what a call costs when nothing fails, measured in the same
// run as what it is compared with.
double WellFormedInvokeCpuUs(pid_t pid, TestPeer& peer, int count) {
  constexpr TypeId kInvoke = 1010;
  peer.SendRaw(HeaderDefinition() + StructDefMessage(kInvoke, "InvokeRequest", {{"Payload", 5}}));
  int failed = 0;
  const double us = CpuPerCallUs(pid, peer, InvokeCalls(count, kInvoke), count,
                                 [&](const fnrt::rpc::Response& h) { failed += h.Error.empty() ? 0 : 1; });
  EXPECT_EQ(failed, 0);
  ReportFigure("cpu_per_well_formed_invoke_ns", std::lround(us * 1000), "ns");
  // A bound of a multiple of nothing would fail whatever it measured.
  EXPECT_GT(us, 0) << count << " well-formed calls read as costing no CPU time: no baseline to compare with";
  return us;
}

TEST_F(HostilePeer, ALongNameInADefinitionCostsLittleAndIsQuotedShort) {
  // One wire type of a 1 MiB name whose Payload has the wrong kind, then
  // calls of it: every refusal quotes the name's first 1,024 bytes only, and
  // costs about what a well-formed call does.
  const int calls = kSanitized ? 2000 : 20'000;
  auto baseline = Connect();
  const double well_formed_us = WellFormedInvokeCpuUs(pid(), *baseline, calls);

  constexpr TypeId kLongNamed = 1011;
  const std::string name(1 << 20, 'N');
  auto peer = Connect();
  Wire first = HeaderDefinition();
  peer::AppendMessage(first, peer::StructDefinitionBody(kLongNamed, name, {{"Payload", 6}}));
  peer->SendRaw(first);
  std::size_t longest = 0;
  std::string refusal;
  const double probe_us =
      CpuPerCallUs(pid(), *peer, InvokeCalls(calls, kLongNamed), calls, [&](const fnrt::rpc::Response& h) {
        longest = std::max(longest, h.ServiceMethod.size() + h.Error.size());
        refusal = h.Error;
      });
  const std::string quoted = name.substr(0, 1024) + "...";
  EXPECT_NE(refusal.find(") for received field " + quoted + ".Payload"), std::string::npos)
      << refusal.substr(0, 80);
  EXPECT_EQ(refusal.rfind("stream: wrong type (", 0), 0u) << refusal.substr(0, 80);
  ReportFigure("cpu_per_long_name_refusal_ns", std::lround(probe_us * 1000), "ns");
  ReportFigure("long_name_refusal_reply_text_bytes", static_cast<long>(longest), "bytes");
  EXPECT_LT(longest, 2048u - 32) << "a reply of at most 2 KiB";
  EXPECT_LT(probe_us, 10 * well_formed_us) << "well-formed calls cost " << well_formed_us << " us each";
}

TEST_F(HostilePeer, FailedMatchesCycledOverManyTypesCostLittleAtAnyCount) {
  // K wire types of many fields each, the last without a name, so that
  // finding that a type fails walks all its fields; calls cycle through
  // them. K is past the 1,024 failures a connection remembers beyond one
  // per definition.
  const int types = kSanitized ? 1030 : 1100;
  const int fields = kSanitized ? 100 : 4000;
  const int cycles = kSanitized ? 2 : 10;
  auto baseline = Connect();
  const double well_formed_us = WellFormedInvokeCpuUs(pid(), *baseline, types * cycles);

  constexpr TypeId kFirstType = 2000;
  std::vector<std::pair<std::string, TypeId>> field_list;
  for (int i = 0; i < fields; ++i) field_list.emplace_back(i + 1 < fields ? "F" + std::to_string(i) : "", 2);
  Wire definitions = HeaderDefinition();
  Wire one_cycle;
  for (TypeId id = kFirstType; id < kFirstType + types; ++id) {
    peer::AppendMessage(definitions, peer::StructDefinitionBody(id, "T" + std::to_string(id), field_list));
    Append(one_cycle, Header("Function.Invoke", 1) + ValueMessage(id, Hex("00")));
  }
  auto peer = Connect();
  // The first cycle finds each failure once; the next ones are measured.
  peer->SendRaw(definitions);
  int refused = 0;
  auto count_refusals = [&](const fnrt::rpc::Response& h) {
    refused += h.Error.find("empty name for remote field of type T") != std::string::npos ? 1 : 0;
  };
  (void)CpuPerCallUs(pid(), *peer, one_cycle, types, count_refusals);
  Wire calls;
  for (int c = 0; c < cycles; ++c) Append(calls, one_cycle);
  const double probe_us = CpuPerCallUs(pid(), *peer, calls, types * cycles, count_refusals);
  EXPECT_EQ(refused, types * (cycles + 1));
  ReportFigure("cpu_per_cycled_failed_match_ns", std::lround(probe_us * 1000), "ns");
  EXPECT_LT(probe_us, 10 * well_formed_us) << "well-formed calls cost " << well_formed_us << " us each";
}

TEST_F(HostilePeer, ManyDefinitionsAndALongFieldListHoldAFewTimesTheirBytes) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory is counted in the resident size";
  auto peer = Connect();
  ExpectPing(*peer, 1);
  const long idle = SettledRssKiB(pid());
  // 300,000 definitions that set no kind, then one record whose field list
  // holds 5,000,000 empty entries.
  Wire input;
  for (TypeId id = 2000; id < 302'000; ++id) {
    Wire body;
    peer::AppendInt(body, -static_cast<std::int64_t>(id));
    body.push_back(0);
    peer::AppendMessage(input, body);
  }
  constexpr std::size_t kEntries = 5'000'000;
  Wire list;
  peer::AppendInt(list, -400'000);
  Append(list, Hex("03 02") + Uint(kEntries));
  list.insert(list.end(), kEntries, 0);
  Append(list, Hex("00 00"));
  peer::AppendMessage(input, list);
  peer->SendRaw(input);
  ExpectPing(*peer, 2);  // everything before it has been read

  const long sent_kib = static_cast<long>(input.size() / 1024);
  const long held = SettledRssKiB(pid()) - idle;
  std::ifstream status("/proc/" + std::to_string(pid()) + "/status");
  long peak = -1;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6)) - idle;
  }
  ReportFigure("definitions_sent_kib", sent_kib, "KiB");
  ReportFigure("definitions_held_kib", held, "KiB");
  ReportFigure("definitions_peak_kib", peak, "KiB");
  constexpr long kBaseKiB = 1024;  // what any connection may hold besides
  EXPECT_LE(2 * held, 5 * sent_kib + 2 * kBaseKiB);  // 2.5 times what was sent
  EXPECT_LE(peak, 8 * sent_kib + kBaseKiB);

  peer.reset();
  const long after = SettledRssKiB(pid()) - idle;
  ReportFigure("definitions_left_after_close_kib", after, "KiB");
  EXPECT_LE(after, 1024);
}

}  // namespace
}  // namespace process_testing
