// The process serving the Lambda runtime over TCP: where it listens, what it
// answers, how connections keep out of each other's way, and how it ends.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <thread>

#include "fnrt/invocation/messages.h"
#include "process/function_process.h"
#include "process/worked_example.h"
#include "support/eventually.h"
#include "support/hex.h"
#include "support/process_usage.h"
#include "support/tcp_queues.h"
#include "support/test_peer.h"

namespace process_testing {
namespace {

using test_support::Bytes;
using test_support::Eventually;
using test_support::Hex;
using test_support::LocalPort;
using test_support::OpenSocketCount;
using test_support::QueuedBytes;
using test_support::TestPeer;

// A later Invoke reply on the same connection, Seq 2: the header and the value.
const Bytes kSecondInvokeReply =
    Hex("16 FF 82 01 0F 46 75 6E 63 74 69 6F 6E 2E 49 6E 76 6F 6B 65 01 02 00"
        "12 FF 84 01 0D 22 48 65 6C 6C 6F 20 57 6F 72 6C 64 22 00");

// A started process listening on a known port. The log settings name
// nothing a function that logs would accept; hello-function never logs, so
// it reads none of them and stays silent.
struct Served {
  uint16_t port = FreePort();
  FunctionProcess process{{.environment = {"_LAMBDA_SERVER_PORT=" + std::to_string(port), "TZ=UTC",
                                           "FNRT_LOG_LEVEL=loud", "FNRT_LOG_FORMAT=xml"}}};
};

TEST(ServingTest, FirstAndSecondInvokeGetTheExactReplyBytes) {
  Served served;
  TestPeer peer(ConnectWhenListening(served.port));
  ASSERT_TRUE(peer.connected());
  ASSERT_EQ(kFirstInvokeReply.size(), 340u);
  // Two messages, each a length byte and its body: 1 + 0x16 (22) for the header and 1 + 0x12 (18)
  // for the value make 42. The 340 bytes of the first reply also hold type definitions, which a
  // connection gets only once.
  ASSERT_EQ(kSecondInvokeReply.size(), 42u);
  peer.Call("Function.Invoke", 1, SomeInvocation());
  EXPECT_EQ(peer.ReadExactly(kFirstInvokeReply.size()), kFirstInvokeReply);
  peer.Call("Function.Invoke", 2, SomeInvocation());
  EXPECT_EQ(peer.ReadExactly(kSecondInvokeReply.size()), kSecondInvokeReply);
  // Nothing more, and not a word on the process's outputs.
  EXPECT_EQ(peer.ReadExactly(1, 200ms), Bytes{});
  EXPECT_EQ(served.process.Stderr(200ms), "");
  EXPECT_EQ(served.process.Stdout(0ms), "");
  EXPECT_TRUE(served.process.Running());
}

TEST(ServingTest, ListensOnIpv4LoopbackOnlyAndTakesSignedPort) {
  const uint16_t port = FreePort();
  FunctionProcess process({.environment = {"_LAMBDA_SERVER_PORT=+" + std::to_string(port)}});
  // Connecting first proves that the listener is up before the process's ports are listed.
  const int fd = ConnectWhenListening(port);
  ASSERT_GE(fd, 0) << "not listening on " << port;
  close(fd);
  // The whole list is compared, so a second listener on another port would fail here too.
  EXPECT_EQ(ListeningPorts(process.pid()), std::vector<uint16_t>{port});
  EXPECT_EQ(ConnectOnce(AF_INET6, port), -1);
  // Which error comes depends on the machine's IPv6 setup: no listener, no such address or no
  // route. errno has to be read before another call can change it.
  EXPECT_TRUE(errno == ECONNREFUSED || errno == EADDRNOTAVAIL || errno == ENETUNREACH) << errno;
}

TEST(ServingTest, UnsetOrEmptyPortListensSomewhereInSilence) {
  for (const auto& environment :
       {std::vector<std::string>{}, std::vector<std::string>{"_LAMBDA_SERVER_PORT="}}) {
    FunctionProcess process({.environment = environment});
    // Alive and silent for a second, with a listener on a port the system chose.
    EXPECT_EQ(process.Stderr(1000ms), "");
    EXPECT_EQ(process.Stdout(0ms), "");
    ASSERT_TRUE(process.Running());
    // The test cannot know the port in advance, so it is taken from the process's own listeners.
    // The count is asserted before ports[0] is used.
    const std::vector<uint16_t> ports = ListeningPorts(process.pid());
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_NE(ports[0], 0);
    TestPeer peer(ConnectWhenListening(ports[0]));
    peer.Call("Function.Invoke", 1, SomeInvocation());
    EXPECT_EQ(peer.ReadExactly(kFirstInvokeReply.size()), kFirstInvokeReply);
  }
}

TEST(ServingTest, StalledConnectionDoesNotDelayAnother) {
  Served served;
  TestPeer stalled(ConnectWhenListening(served.port));
  TestPeer other(ConnectWhenListening(served.port));
  ASSERT_TRUE(stalled.connected() && other.connected());
  // The stalled peer sends half of its call and stops in the middle of a message.
  const Bytes call = stalled.Encode("Function.Invoke", 1, SomeInvocation());
  const size_t half = 20;
  stalled.SendRaw(std::span(call).first(half));
  // The other call comes once the process has read the half: nothing of it
  // left in either end's queue.
  const uint16_t stalled_port = LocalPort(stalled.fd());
  ASSERT_TRUE(Eventually([&] {
    return QueuedBytes(served.process.pid(), stalled_port, served.port).send == 0 &&
           QueuedBytes(served.process.pid(), served.port, stalled_port).receive == 0;
  })) << "the process did not read the stalled peer's half call";

  other.Call("Function.Invoke", 1, SomeInvocation());
  EXPECT_EQ(other.ReadExactly(kFirstInvokeReply.size(), 5s), kFirstInvokeReply);
  EXPECT_EQ(stalled.ReadExactly(1, 100ms), Bytes{});

  stalled.SendRaw(std::span(call).subspan(half));
  EXPECT_EQ(stalled.ReadExactly(kFirstInvokeReply.size()), kFirstInvokeReply);
}

TEST(ServingTest, PeerGoneBeforeItsReplyLeavesOthersServed) {
  Served served;
  for (int i = 0; i < 20; ++i) {
    TestPeer leaving(ConnectWhenListening(served.port));
    ASSERT_TRUE(leaving.connected());
    leaving.Call("Function.Invoke", 1, SomeInvocation());
    // Even rounds leave through Abort and odd ones through Close, ten of each, without reading the
    // reply.
    if (i % 2 == 0) {
      leaving.Abort();
    } else {
      leaving.Close();
    }
  }
  TestPeer staying(ConnectWhenListening(served.port));
  staying.Call("Function.Invoke", 1, SomeInvocation());
  EXPECT_EQ(staying.ReadExactly(kFirstInvokeReply.size()), kFirstInvokeReply);
  EXPECT_TRUE(served.process.Running());
  EXPECT_EQ(served.process.Stderr(200ms), "");
}

TEST(ServingTest, EndingSignalsEndTheProcessSilentlyEvenWhenInheritedIgnored) {
  // An ignored signal stays ignored across exec, so in the second round the process ends only if
  // it restores the default action itself.
  for (const bool inherited_ignored : {false, true}) {
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
      const uint16_t port = FreePort();
      FunctionProcess process({.environment = {"_LAMBDA_SERVER_PORT=" + std::to_string(port)},
                               .inherit_ignored_ending_signals = inherited_ignored});
      // A successful connection shows that the process is already serving, so the signal does not
      // hit it in the middle of its start.
      const int fd = ConnectWhenListening(port);
      ASSERT_GE(fd, 0);
      close(fd);
      ASSERT_EQ(kill(process.pid(), signal_number), 0);
      const std::optional<int> status = process.WaitForExit(5s);
      ASSERT_TRUE(status) << "signal " << signal_number << " did not end it";
      // The process must die of the signal itself; catching it and calling exit would give
      // WIFEXITED instead.
      ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
      EXPECT_EQ(WTERMSIG(*status), signal_number);
      EXPECT_EQ(process.Stderr(100ms), "");
    }
  }
}

TEST(ServingTest, BrokenPipeDoesNotEndTheProcess) {
  Served served;
  // The sockets of the process before any connection: its listener.
  ASSERT_TRUE(Eventually([&] { return ListeningPorts(served.process.pid()).size() == 1; }));
  const long idle_sockets = OpenSocketCount(served.process.pid());
  ASSERT_GT(idle_sockets, 0);
  // Replies written after the peer has gone raise SIGPIPE unless it is ignored.
  for (int i = 0; i < 10; ++i) {
    TestPeer leaving(ConnectWhenListening(served.port));
    leaving.Call("Function.Invoke", 1, SomeInvocation());
    leaving.Call("Function.Invoke", 2, SomeInvocation());
    shutdown(leaving.fd(), SHUT_RD);
    leaving.Abort();
  }
  // Looked at once the process is done with every one of them, the writes
  // after the peers went included: it holds none of their sockets.
  EXPECT_TRUE(Eventually([&] { return OpenSocketCount(served.process.pid()) == idle_sockets; }))
      << "the process holds " << OpenSocketCount(served.process.pid()) << " sockets, " << idle_sockets
      << " when idle";
  EXPECT_TRUE(served.process.Running());
  TestPeer staying(ConnectWhenListening(served.port));
  staying.Call("Function.Invoke", 1, SomeInvocation());
  EXPECT_EQ(staying.ReadExactly(kFirstInvokeReply.size()), kFirstInvokeReply);
}

}  // namespace
}  // namespace process_testing
