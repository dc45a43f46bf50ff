#include "fnrt/rpc/serve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fnrt/invocation/messages.h"
#include "support/blocked_thread.h"
#include "support/eventually.h"
#include "support/hex.h"
#include "support/recording_log.h"
#include "support/serving_runtime.h"
#include "support/test_peer.h"

namespace fnrt::rpc {
namespace {

using namespace std::chrono_literals;
using test_support::Bytes;
using test_support::Hex;
using test_support::TestPeer;

struct HoldArgs {
  std::int64_t Tag = 0;
};
struct HoldReply {
  std::int64_t Tag = 0;
};
struct BlobArgs {
  std::int64_t Size = 0;
};
struct BlobReply {
  std::string Data;
};
struct Unsendable {
  int hidden = 0;
};
struct EchoArgs {
  std::string Data;
};
struct EchoReply {
  std::string Data;
};

// A service named Function, as the peer calls it, with methods that let the
// tests hold a call, fail one, or produce a reply that cannot be encoded.
struct TestFunction {
  Error Ping(const messages::PingRequest&, messages::PingResponse&) {
    ++performed;
    return Error();
  }
  // Waits until Release(); echoes the tag.
  Error Hold(const HoldArgs& args, HoldReply& reply) {
    ++holding;
    std::unique_lock lock(mu);
    released_cv.wait(lock, [&] { return released; });
    reply.Tag = args.Tag;
    --holding;
    ++performed;
    return Error();
  }
  Error Blob(const BlobArgs& args, BlobReply& reply) const {
    reply.Data.assign(static_cast<std::size_t>(args.Size), 'x');
    ++performed;
    return Error();
  }
  Error Fail(const messages::PingRequest&, messages::PingResponse&) { return Error::Text("it failed"); }
  Error FailWithoutText(const messages::PingRequest&, HoldReply& reply) {
    reply.Tag = 5;
    return Error("", "Quiet");
  }
  Error Broken(const messages::PingRequest&, Unsendable&) { return Error(); }
  Error Echo(const EchoArgs& args, EchoReply& reply) {
    reply.Data = args.Data;
    ++performed;
    return Error();
  }

  void Release() {
    std::lock_guard lock(mu);
    released = true;
    released_cv.notify_all();
  }

  mutable std::atomic<int> performed{0};
  std::atomic<int> holding{0};
  std::mutex mu;
  std::condition_variable released_cv;
  bool released = false;
};

using test_support::Eventually;
using test_support::RecordingLog;

// Serving threads busy now: serving a connection or performing a call.
std::size_t BusyThreads(const ServingRuntime& runtime) {
  return runtime.live_threads() - runtime.idle_threads();
}

FN_RECORD_DESCRIPTION(TestFunction, "Function", "rpc")
FN_RECORD_DESCRIPTION(HoldArgs, "HoldArgs", "rpc", Field{"Tag", &HoldArgs::Tag})
FN_RECORD_DESCRIPTION(HoldReply, "HoldReply", "rpc", Field{"Tag", &HoldReply::Tag})
FN_RECORD_DESCRIPTION(BlobArgs, "BlobArgs", "rpc", Field{"Size", &BlobArgs::Size})
FN_RECORD_DESCRIPTION(BlobReply, "BlobReply", "rpc", Field{"Data", &BlobReply::Data})
FN_RECORD_DESCRIPTION(Unsendable, "Unsendable", "rpc", Field{"hidden", &Unsendable::hidden})
FN_RECORD_DESCRIPTION(EchoArgs, "EchoArgs", "rpc", Field{"Data", &EchoArgs::Data})
FN_RECORD_DESCRIPTION(EchoReply, "EchoReply", "rpc", Field{"Data", &EchoReply::Data})

}  // namespace
}  // namespace fnrt::rpc

namespace fnrt::rpc {
namespace {

// The definition of Response, the first message of every connection's first reply.
constexpr std::string_view kResponseDefinition =
    "3A FF 81 03 01 01 08 52 65 73 70 6F 6E 73 65 01 FF 82 00 01 03"
    " 01 0D 53 65 72 76 69 63 65 4D 65 74 68 6F 64 01 0C 00"
    " 01 03 53 65 71 01 06 00"
    " 01 05 45 72 72 6F 72 01 0C 00 00 00";

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(registry_
                    .Register(service_,
                              {Method("Ping", &TestFunction::Ping), Method("Hold", &TestFunction::Hold),
                               Method("Blob", &TestFunction::Blob), Method("Fail", &TestFunction::Fail),
                               Method("FailWithoutText", &TestFunction::FailWithoutText),
                               Method("Broken", &TestFunction::Broken), Method("Echo", &TestFunction::Echo)},
                              log_)
                    .ok());
  }
  void TearDown() override { service_.Release(); }

  // A peer whose connection is being served; ServeConnection runs in a thread
  // of its own, and `served` completes when it returns.
  struct Served {
    TestPeer peer;
    std::future<void> served;
    bool Closed() { return served.wait_for(5s) == std::future_status::ready; }
    ~Served() {
      peer.Close();
      if (served.valid()) served.wait();
    }
  };
  std::unique_ptr<Served> Serve() {
    auto s = std::make_unique<Served>();
    int fd = s->peer.server_fd;
    s->served =
        std::async(std::launch::async, [this, fd] { ServeConnection(fd, registry_, log_, runtime_); });
    return s;
  }

  TestFunction service_;
  ServiceRegistry registry_;
  RecordingLog log_;
  // Last: destroyed first, once every call has finished.
  test_support::StartedServingRuntime runtime_;
};

TEST_F(ServeTest, PingRepliesCarryTheCallsNameAndSeq) {
  auto s = Serve();
  for (std::uint64_t seq : {7u, 0u, 128u}) {
    s->peer.Call("Function.Ping", seq, messages::PingRequest{});
    Response header;
    messages::PingResponse body;
    ASSERT_TRUE(s->peer.Receive(header, body).ok());
    EXPECT_EQ(header.ServiceMethod, "Function.Ping");
    EXPECT_EQ(header.Seq, seq);
    EXPECT_EQ(header.Error, "");
  }
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ServeTest, FirstRepliesOnTheWireAreExactlyTheseBytes) {
  struct Case {
    const char* name;
    std::string service_method;
    std::uint64_t seq;
    std::string reply;  // hex
  };
  const std::vector<Case> cases = {
      {"ping with Seq 0 leaves Seq out", "Function.Ping", 0,
       std::string(kResponseDefinition) +
           " 12 FF 82 01 0D 46 75 6E 63 74 69 6F 6E 2E 50 69 6E 67 00"
           " 18 FF 83 03 01 01 0C 50 69 6E 67 52 65 73 70 6F 6E 73 65 01 FF 84 00 00 00"
           " 03 FF 84 00"},
      {"unknown method: error text and the empty record", "Function.Unknown", 3,
       std::string(kResponseDefinition) +
           " 40 FF 82 01 10 46 75 6E 63 74 69 6F 6E 2E 55 6E 6B 6E 6F 77 6E 01 03"
           " 01 27 72 70 63 3A 20 63 61 6E 27 74 20 66 69 6E 64 20 6D 65 74 68 6F 64 20"
           " 46 75 6E 63 74 69 6F 6E 2E 55 6E 6B 6E 6F 77 6E 00"
           " 0A FF 83 03 01 02 FF 84 00 00 00"
           " 03 FF 84 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::StartedServingRuntime fresh;
    TestPeer peer;
    int fd = peer.server_fd;
    auto served = std::async(std::launch::async, [&, fd] { ServeConnection(fd, registry_, log_, fresh); });
    peer.Call(c.service_method, c.seq, messages::PingRequest{});
    const Bytes expected = Hex(c.reply);
    EXPECT_EQ(peer.ReadExactly(expected.size()), expected);
    // Closing only after the reply: a reply still being made when the peer
    // stops sending is dropped.
    peer.StopSending();
    EXPECT_TRUE(peer.ReadUntilClosed().empty());
    served.wait();
    ASSERT_TRUE(
        Eventually([&] { return fresh.live_threads() == fresh.idle_threads(); }));  // done with `fresh`
  }
}

TEST_F(ServeTest, NameErrorsAreAnsweredAndTheConnectionGoesOn) {
  const struct {
    std::string service_method;
    std::string error;
  } cases[] = {
      {"Function.ping", "rpc: can't find method Function.ping"},
      {"function.Ping", "rpc: can't find service function.Ping"},
      {"Ping", "rpc: service/method request ill-formed: Ping"},
      {"", "rpc: service/method request ill-formed: "},
      {"a.Function.Ping", "rpc: can't find service a.Function.Ping"},
      {"Function.", "rpc: can't find method Function."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service_method);
    // Each name first on a fresh connection, then again once a method has
    // been found on it.
    auto s = Serve();
    std::uint64_t seq = 10;
    for (int round = 0; round < 2; ++round) {
      // An argument of some other shape: it is read and dropped all the same.
      s->peer.Call(c.service_method, ++seq, HoldArgs{42});
      s->peer.Call("Function.Ping", ++seq, messages::PingRequest{});
      Response header;
      ASSERT_TRUE(s->peer.Receive(header).ok());
      EXPECT_EQ(header.ServiceMethod, c.service_method);
      EXPECT_EQ(header.Seq, seq - 1);
      EXPECT_EQ(header.Error, c.error);
      messages::PingResponse pong;
      ASSERT_TRUE(s->peer.Receive(header, pong).ok());
      EXPECT_EQ(header.Seq, seq);
      EXPECT_EQ(header.Error, "");
    }
  }
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ServeTest, MethodResultsAndUndecodableArgumentsBecomeErrorReplies) {
  auto s = Serve();
  Response header;
  // An argument of the wrong type: the decoder's text, and the connection goes on.
  s->peer.Call("Function.Hold", 1, std::string("not a record"));
  ASSERT_TRUE(s->peer.Receive(header).ok());
  EXPECT_EQ(header.Seq, 1u);
  EXPECT_TRUE(header.Error.starts_with(valuestream::kFormatPrefix)) << header.Error;

  s->peer.Call("Function.Fail", 2, messages::PingRequest{});
  ASSERT_TRUE(s->peer.Receive(header).ok());
  EXPECT_EQ(header.Error, "it failed");

  // An error without text counts as success: the reply record is sent.
  s->peer.Call("Function.FailWithoutText", 3, messages::PingRequest{});
  HoldReply reply;
  ASSERT_TRUE(s->peer.Receive(header, reply).ok());
  EXPECT_EQ(header.Error, "");
  EXPECT_EQ(reply.Tag, 5);

  s->peer.Call("Function.Ping", 4, messages::PingRequest{});
  messages::PingResponse pong;
  ASSERT_TRUE(s->peer.Receive(header, pong).ok());
  EXPECT_EQ(header.Seq, 4u);
  EXPECT_EQ(header.Error, "");
}

TEST_F(ServeTest, AFieldACallLeavesOutIsEmptyEvenAfterACallThatSentIt) {
  // Calls in turn on one connection decode into one kept record: what an
  // earlier call sent must not show through in a later one.
  auto s = Serve();
  Response header;
  EchoReply reply;
  s->peer.Call("Function.Echo", 1, EchoArgs{"first call's text"});
  ASSERT_TRUE(s->peer.Receive(header, reply).ok());
  EXPECT_EQ(reply.Data, "first call's text");
  s->peer.Call("Function.Echo", 2, EchoArgs{});  // the empty text is not sent
  EchoReply second;
  ASSERT_TRUE(s->peer.Receive(header, second).ok());
  EXPECT_EQ(header.Seq, 2u);
  EXPECT_EQ(second.Data, "");
}

TEST_F(ServeTest, StreamEndingAfterAHeaderGetsAnEofReplyThenTheConnectionCloses) {
  auto s = Serve();
  s->peer.Send(Request{"Function.Ping", 5});
  s->peer.StopSending();
  Response header;
  ASSERT_TRUE(s->peer.Receive(header).ok());
  EXPECT_EQ(header.Seq, 5u);
  EXPECT_EQ(header.Error, "EOF");
  EXPECT_TRUE(s->peer.ReadUntilClosed().empty());
  EXPECT_TRUE(s->Closed());
}

TEST_F(ServeTest, NoHeaderMeansCloseWithoutReplyOrLog) {
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"zero-length message", {0x00}},
      {"stream ends inside a header", Hex("10 FF 82")},
      {"stream ends where a header is due", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Serve();
    s->peer.SendRaw(c.bytes);
    if (c.bytes.size() != 1) s->peer.StopSending();  // a zero-length message alone must close
    EXPECT_TRUE(s->Closed());
    EXPECT_TRUE(s->peer.ReadUntilClosed().empty());
  }
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ServeTest, SlowCallIsOvertakenByALaterFastOne) {
  auto s = Serve();
  s->peer.Call("Function.Hold", 1, HoldArgs{11});
  s->peer.Call("Function.Ping", 2, messages::PingRequest{});
  Response header;
  messages::PingResponse pong;
  ASSERT_TRUE(s->peer.Receive(header, pong).ok());
  EXPECT_EQ(header.ServiceMethod, "Function.Ping");
  EXPECT_EQ(header.Seq, 2u);
  service_.Release();
  HoldReply held;
  ASSERT_TRUE(s->peer.Receive(header, held).ok());
  EXPECT_EQ(header.ServiceMethod, "Function.Hold");
  EXPECT_EQ(header.Seq, 1u);
  EXPECT_EQ(held.Tag, 11);
}

TEST_F(ServeTest, OnlyACallStillRunningAtTheFirstLookMakesAWatcher) {
  auto s = Serve();
  Response header;
  messages::PingResponse pong;
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    s->peer.Call("Function.Ping", seq, messages::PingRequest{});
    ASSERT_TRUE(s->peer.Receive(header, pong).ok());
  }
  // A "nothing happens within" window: ten of the watcher's periods, past
  // the first look's time and short of a thread's retirement. Every call
  // had ended before it.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(runtime_.live_threads(), runtime_.threads_started())
      << "a watcher was made for calls that ended at once";

  // A call that does not end: the watcher comes, and hands its connection on.
  s->peer.Call("Function.Hold", 4, HoldArgs{4});
  ASSERT_TRUE(Eventually([&] { return runtime_.taken_over() == 1; })) << "the long call was not handed on";
  EXPECT_GT(runtime_.live_threads(), runtime_.threads_started()) << "no watcher while a call runs long";
  s->peer.Call("Function.Ping", 5, messages::PingRequest{});
  ASSERT_TRUE(s->peer.Receive(header, pong).ok());
  EXPECT_EQ(header.Seq, 5u);
  service_.Release();
  HoldReply held;
  ASSERT_TRUE(s->peer.Receive(header, held).ok());
  EXPECT_EQ(header.Seq, 4u);
}

TEST_F(ServeTest, LongCallsOfOneConnectionAllRunAtOnceAndLaterCallsGoOn) {
  constexpr int kHeld = 5;
  auto s = Serve();
  for (int i = 1; i <= kHeld; ++i) s->peer.Call("Function.Hold", i, HoldArgs{i});
  s->peer.Call("Function.Ping", 99, messages::PingRequest{});
  Response header;
  messages::PingResponse pong;
  ASSERT_TRUE(s->peer.Receive(header, pong).ok());
  EXPECT_EQ(header.Seq, 99u);
  EXPECT_TRUE(Eventually([&] { return service_.holding.load() == kHeld; }));

  service_.Release();
  std::set<std::uint64_t> seen;
  for (int i = 0; i < kHeld; ++i) {
    HoldReply held;
    ASSERT_TRUE(s->peer.Receive(header, held).ok());
    EXPECT_EQ(static_cast<std::uint64_t>(held.Tag), header.Seq);
    seen.insert(header.Seq);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kHeld));
}

TEST_F(ServeTest, PipelinedCallsOnManyConnectionsAreAllAnsweredWithTheirOwnSeq) {
  constexpr int kConnections = 12;
  constexpr std::uint64_t kCalls = 300;
  std::vector<std::unique_ptr<Served>> served;
  for (int i = 0; i < kConnections; ++i) served.push_back(Serve());
  std::vector<std::thread> peers;
  std::atomic<int> failures{0};
  for (auto& s : served) {
    peers.emplace_back([&, peer = &s->peer] {
      for (std::uint64_t seq = 1; seq <= kCalls; ++seq) {
        if (seq % 3 == 0) {
          peer->Call("Function.Blob", seq, BlobArgs{static_cast<std::int64_t>(seq)});
        } else {
          peer->Call("Function.Ping", seq, messages::PingRequest{});
        }
      }
      std::set<std::uint64_t> seen;
      for (std::uint64_t i = 0; i < kCalls; ++i) {
        Response header;
        if (peer->Receive(header)) break;
        bool blob = header.Seq % 3 == 0;
        if (header.ServiceMethod != (blob ? "Function.Blob" : "Function.Ping") || !header.Error.empty())
          break;
        seen.insert(header.Seq);
      }
      if (seen.size() != kCalls || *seen.begin() != 1 || *seen.rbegin() != kCalls) ++failures;
    });
  }
  for (auto& t : peers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(ServeTest, HalfCloseWithACallRunningClosesAtOnceAndDropsItsReply) {
  auto s = Serve();
  s->peer.Call("Function.Hold", 1, HoldArgs{1});
  ASSERT_TRUE(Eventually([&] { return service_.holding.load() == 1; }));
  s->peer.StopSending();
  EXPECT_TRUE(s->Closed()) << "the serving waited for the running call";
  EXPECT_EQ(service_.holding.load(), 1);
  service_.Release();
  ASSERT_TRUE(Eventually([&] { return service_.performed.load() == 1; }));
  EXPECT_TRUE(s->peer.ReadUntilClosed().empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ServeTest, RepliesToAPeerThatHasGoneAreDroppedAndOthersGoOn) {
  auto gone = Serve();
  auto other = Serve();
  gone->peer.Call("Function.Hold", 1, HoldArgs{1});
  ASSERT_TRUE(Eventually([&] { return service_.holding.load() == 1; }));
  gone->peer.StopReading();  // its replies cannot be written from now on
  gone->peer.Call("Function.Ping", 2, messages::PingRequest{});
  gone->peer.Call("Function.Ping", 3, messages::PingRequest{});
  service_.Release();
  ASSERT_TRUE(Eventually([&] { return service_.performed.load() == 3; }));
  EXPECT_FALSE(gone->served.wait_for(0s) == std::future_status::ready)
      << "a failed reply closed the connection";

  other->peer.Call("Function.Ping", 9, messages::PingRequest{});
  Response header;
  messages::PingResponse pong;
  ASSERT_TRUE(other->peer.Receive(header, pong).ok());
  EXPECT_EQ(header.Seq, 9u);

  gone->peer.StopSending();
  EXPECT_TRUE(gone->Closed());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ServeTest, ReplyThatCannotBeEncodedIsLoggedAndClosesTheConnection) {
  auto s = Serve();
  s->peer.Call("Function.Broken", 1, messages::PingRequest{});
  // What was buffered (the header and the body's definitions) still leaves.
  Bytes sent = s->peer.ReadUntilClosed();
  Bytes header = Hex(kResponseDefinition);
  ASSERT_GT(sent.size(), header.size());
  EXPECT_TRUE(std::equal(header.begin(), header.end(), sent.begin()));
  EXPECT_TRUE(s->Closed());
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("rpc: cannot encode response body: stream: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" has no exported fields\n")) << lines[0];
}

TEST_F(ServeTest, AThreadMadeBeforeAnyConnectionWaitsForTheFirstAndServesIt) {
  runtime_.StandBy();
  ASSERT_TRUE(Eventually([&] { return runtime_.idle_threads() == 1; }))
      << "no thread waits for the first connection";
  EXPECT_EQ(runtime_.threads_started(), 1u);
  runtime_.StandBy();  // one stands by already
  EXPECT_EQ(runtime_.threads_started(), 1u);
  auto s = Serve();
  s->peer.Call("Function.Ping", 1, messages::PingRequest{});
  Response header;
  messages::PingResponse pong;
  ASSERT_TRUE(s->peer.Receive(header, pong).ok());
  EXPECT_EQ(header.Seq, 1u);
}

TEST_F(ServeTest, SequentialCallsReuseAFewServingThreads) {
  auto s = Serve();
  for (std::uint64_t seq = 1; seq <= 1000; ++seq) {
    s->peer.Call("Function.Ping", seq, messages::PingRequest{});
    Response header;
    messages::PingResponse pong;
    ASSERT_TRUE(s->peer.Receive(header, pong).ok());
    ASSERT_EQ(header.Seq, seq);
  }
  EXPECT_LE(runtime_.threads_started(), 4u);
}

TEST_F(ServeTest, PeerThatNeverReadsPinsNoThreadAndLosesNoReply) {
  constexpr int kCalls = 3000;
  auto lazy = Serve();
  // Blocks once the server stops reading calls: it does once the replies
  // it could not send pass the bound on what waits for a peer.
  std::thread sender([&] {
    for (int seq = 1; seq <= kCalls; ++seq) lazy->peer.Call("Function.Blob", seq, BlobArgs{2048});
  });
  ASSERT_TRUE(Eventually([&] { return service_.performed.load() > 0 && runtime_.parked() == 1; }))
      << "the connection was not parked while its replies waited";
  // A call that ran long enough to be taken over (a slow build) sends its
  // own reply, and waits for the socket to take it; no other thread stays.
  EXPECT_TRUE(Eventually([&] { return BusyThreads(runtime_) <= runtime_.taken_over(); }))
      << BusyThreads(runtime_) << " threads busy, " << runtime_.taken_over() << " calls taken over";
  EXPECT_LT(service_.performed.load(), kCalls) << "calls were read with no bound on the replies waiting";

  auto other = Serve();
  other->peer.Call("Function.Ping", 1, messages::PingRequest{});
  Response header;
  messages::PingResponse pong;
  ASSERT_TRUE(other->peer.Receive(header, pong).ok());

  std::set<std::uint64_t> seen;
  for (int i = 0; i < kCalls; ++i) {
    BlobReply blob;
    ASSERT_TRUE(lazy->peer.Receive(header, blob).ok());
    ASSERT_EQ(blob.Data.size(), 2048u);
    seen.insert(header.Seq);
  }
  sender.join();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCalls));
}

TEST_F(ServeTest, IdleConnectionsWaitParkedAndHoldNoThread) {
  constexpr int kConnections = 50;
  std::vector<std::unique_ptr<Served>> served;
  for (int i = 0; i < kConnections; ++i) served.push_back(Serve());
  for (int round = 1; round <= 2; ++round) {
    for (auto& s : served) {
      s->peer.Call("Function.Ping", round, messages::PingRequest{});
      Response header;
      messages::PingResponse pong;
      ASSERT_TRUE(s->peer.Receive(header, pong).ok());
      ASSERT_EQ(header.Seq, static_cast<std::uint64_t>(round));
    }
    // Once the brief wait after each reply is over, every connection is parked.
    EXPECT_TRUE(Eventually([&] { return runtime_.parked() == kConnections; }))
        << runtime_.parked() << " parked";
    EXPECT_TRUE(Eventually([&] { return BusyThreads(runtime_) == 0; }))
        << BusyThreads(runtime_) << " serving threads busy";
  }
}

TEST_F(ServeTest, CallsTrickledOneByteAtATimeParkBetweenBytesAndReplyInOrder) {
  auto s = Serve();
  // A Ping, a call to a method that does not exist (answered by the reader
  // itself), and a Ping again, all sent a byte at a time.
  Bytes stream = s->peer.Encode("Function.Ping", 1, messages::PingRequest{});
  const Bytes missing = s->peer.Encode("Function.Nope", 2, messages::PingRequest{});
  const Bytes last = s->peer.Encode("Function.Ping", 3, messages::PingRequest{});
  stream.insert(stream.end(), missing.begin(), missing.end());
  stream.insert(stream.end(), last.begin(), last.end());
  std::size_t parked_between_bytes = 0;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    s->peer.SendRaw(std::span(stream).subspan(i, 1));
    if (i % 16 == 0 && Eventually([&] { return runtime_.parked() == 1 && BusyThreads(runtime_) == 0; }, 1s)) {
      ++parked_between_bytes;
    }
  }
  EXPECT_GE(parked_between_bytes, stream.size() / 16 / 2) << "the trickle held a serving thread";
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    Response header;
    messages::PingResponse pong;
    ASSERT_TRUE(s->peer.Receive(header, pong).ok());
    EXPECT_EQ(header.Seq, seq);
    EXPECT_EQ(header.Error, seq == 2 ? "rpc: can't find method Function.Nope" : "");
  }
  EXPECT_EQ(service_.performed.load(), 2);
}

// Between messages the lingering thread waits in the socket's read itself;
// a read that runs out of time parks the connection and never ends it.
// With a message half-way no thread ever waits in a read of the connection.
TEST_F(ServeTest, ALingerWaitsInTheReadBetweenMessagesAndNeverWithinOne) {
  auto s = Serve();
  const int fd = s->peer.server_fd;
  const auto read_waits = [&] { return test_support::SomeThreadSleepsIn(SYS_recvfrom, fd); };
  const auto parked_idle = [&] { return runtime_.parked() == 1 && BusyThreads(runtime_) == 0; };
  std::uint64_t seq = 0;
  const auto ping = [&](std::span<const std::uint8_t> rest) {
    s->peer.SendRaw(rest);
    Response header;
    messages::PingResponse pong;
    EXPECT_TRUE(s->peer.Receive(header, pong).ok());
    EXPECT_EQ(header.Seq, seq);
  };

  // Between calls: the linger follows each reply, and is looked for after
  // several, as a test thread may miss one of a few milliseconds.
  bool seen = false;
  for (int i = 0; i < 20 && !seen; ++i) {
    ping(s->peer.Encode("Function.Ping", ++seq, messages::PingRequest{}));
    seen = Eventually(read_waits, 50ms);
  }
  EXPECT_TRUE(seen) << "no thread waited for the next call in a read";
  ASSERT_TRUE(Eventually(parked_idle)) << "the linger did not end in parking";

  // A call cut after `cut_of(call)` bytes, sent to the parked connection,
  // the rest after a window in which nothing may happen (the piece is
  // taken up, lingered on and parked again well within it); true when a
  // read was seen waiting in the window.
  const auto read_waits_with_call_cut = [&](std::size_t (*cut_of)(const Bytes&)) {
    EXPECT_TRUE(Eventually(parked_idle));
    const Bytes call = s->peer.Encode("Function.Ping", ++seq, messages::PingRequest{});
    const std::size_t cut = cut_of(call);
    s->peer.SendRaw(std::span(call).first(cut));
    const bool waited = Eventually(read_waits, 50ms);
    ping(std::span(call).subspan(cut));
    return waited;
  };
  // The header's message whole, the argument's not begun: between two.
  seen = false;
  for (int i = 0; i < 10 && !seen; ++i) {
    seen = read_waits_with_call_cut([](const Bytes& call) { return std::size_t{1} + call[0]; });
  }
  EXPECT_TRUE(seen) << "no read waited between a call's two messages";

  struct Cut {
    const char* where;
    std::size_t (*of)(const Bytes&);
  };
  for (const Cut& cut :
       {Cut{"after a count's first byte", [](const Bytes&) { return std::size_t{1}; }},
        Cut{"inside the header", [](const Bytes& call) { return std::size_t{call[0]} / 2 + 1; }},
        Cut{"before the last byte", [](const Bytes& call) { return call.size() - 1; }}}) {
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(read_waits_with_call_cut(cut.of)) << "cut " << cut.where;
  }
}

TEST_F(ServeTest, CallsLargerThanWhatIsGatheredArriveInPiecesAndAreServed) {
  auto s = Serve();
  // Sizes below, at and past the most that is gathered before the decoder
  // reads the socket itself.
  std::uint64_t seq = 0;
  constexpr std::size_t k64KiB = 64 * 1024;
  for (std::size_t size : {std::size_t{3000}, k64KiB - 200, k64KiB * 3, k64KiB * 40}) {
    const std::string data(size, 'd');
    const Bytes call = s->peer.Encode("Function.Echo", ++seq, EchoArgs{data});
    const std::size_t half = call.size() / 2;
    s->peer.SendRaw(std::span(call).first(half));
    std::this_thread::sleep_for(20ms);  // paces the second half on purpose: it arrives apart
    s->peer.SendRaw(std::span(call).subspan(half));
    Response header;
    EchoReply reply;
    ASSERT_TRUE(s->peer.Receive(header, reply).ok()) << size;
    EXPECT_EQ(header.Seq, seq);
    EXPECT_EQ(reply.Data, data);
  }
}

// The runtime goes away with its connection parked, or with a thread
// lingering on it in the socket's read: either way it closes it.
class GoingAwayTest : public ::testing::TestWithParam<bool> {};

TEST_P(GoingAwayTest, ClosesTheConnectionParkedOrLingeredOn) {
  const bool lingering = GetParam();
  TestFunction service;
  ServiceRegistry registry;
  RecordingLog log;
  ASSERT_TRUE(registry.Register(service, {Method("Ping", &TestFunction::Ping)}, log).ok());
  TestPeer peer;
  const int fd = peer.server_fd;
  {
    test_support::StartedServingRuntime runtime;
    ServeConnectionAsync(fd, registry, log, runtime);
    bool caught = false;
    for (std::uint64_t seq = 1; seq <= 20 && !caught; ++seq) {
      peer.Call("Function.Ping", seq, messages::PingRequest{});
      Response header;
      messages::PingResponse pong;
      ASSERT_TRUE(peer.Receive(header, pong).ok());
      caught = lingering
                   ? Eventually([&] { return test_support::SomeThreadSleepsIn(SYS_recvfrom, fd); }, 50ms)
                   : Eventually([&] { return runtime.parked() == 1; });
    }
    ASSERT_TRUE(caught) << (lingering ? "no thread lingered in the read" : "never parked");
  }
  Response header;
  EXPECT_TRUE(peer.ReceiveHeader(header).Is(base::ErrorCode::kEndOfStream));
}

INSTANTIATE_TEST_SUITE_P(ServingRuntimeTest, GoingAwayTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Lingering" : "Parked"; });

}  // namespace
}  // namespace fnrt::rpc
