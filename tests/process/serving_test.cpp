// The process serving the Lambda runtime over TCP: where it listens, what it
// answers, how connections keep out of each other's way, and how it ends.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <thread>

#include "invocation/messages.h"
#include "process/function_process.h"
#include "support/hex.h"
#include "support/test_peer.h"

namespace process_testing {
namespace {

using test_support::Bytes;
using test_support::Hex;
using test_support::TestPeer;

// The first Invoke reply of a fresh process, Seq 1: the definition of Response,
// the header, the definitions of InvokeResponse, InvokeResponse_Error, the
// StackTrace list and InvokeResponse_Error_StackFrame, then the reply value.
const Bytes kFirstInvokeReply = Hex(
    "3A FF 81 03 01 01 08 52 65 73 70 6F 6E 73 65 01 FF 82 00 01 03"
    "   01 0D 53 65 72 76 69 63 65 4D 65 74 68 6F 64 01 0C 00"
    "   01 03 53 65 71 01 06 00 01 05 45 72 72 6F 72 01 0C 00 00 00"
    "16 FF 82 01 0F 46 75 6E 63 74 69 6F 6E 2E 49 6E 76 6F 6B 65 01 01 00"
    "33 FF 83 03 01 01 0E 49 6E 76 6F 6B 65 52 65 73 70 6F 6E 73 65 01 FF 84 00 01 02"
    "   01 07 50 61 79 6C 6F 61 64 01 0A 00 01 05 45 72 72 6F 72 01 FF 86 00 00 00"
    "56 FF 85 03 01 01 14 49 6E 76 6F 6B 65 52 65 73 70 6F 6E 73 65 5F 45 72 72 6F 72 01 FF 86 00 01 04"
    "   01 07 4D 65 73 73 61 67 65 01 0C 00 01 04 54 79 70 65 01 0C 00"
    "   01 0A 53 74 61 63 6B 54 72 61 63 65 01 FF 8A 00 01 0A 53 68 6F 75 6C 64 45 78 69 74 01 02 00 00 00"
    "3A FF 89 02 01 01 2B 5B 5D 2A 6D 65 73 73 61 67 65 73 2E 49 6E 76 6F 6B 65 52 65 73 70 6F 6E 73 65"
    "   5F 45 72 72 6F 72 5F 53 74 61 63 6B 46 72 61 6D 65 01 FF 8A 00 01 FF 88 00 00"
    "28 FF 87 03 01 02 FF 88 00 01 03 01 04 50 61 74 68 01 0C 00 01 04 4C 69 6E 65 01 04 00"
    "   01 05 4C 61 62 65 6C 01 0C 00 00 00"
    "12 FF 84 01 0D 22 48 65 6C 6C 6F 20 57 6F 72 6C 64 22 00");

// A later Invoke reply on the same connection, Seq 2: the header and the value.
const Bytes kSecondInvokeReply =
    Hex("16 FF 82 01 0F 46 75 6E 63 74 69 6F 6E 2E 49 6E 76 6F 6B 65 01 02 00"
        "12 FF 84 01 0D 22 48 65 6C 6C 6F 20 57 6F 72 6C 64 22 00");

messages::InvokeRequest SomeInvocation() {
  messages::InvokeRequest request;
  request.Payload = {'{', '}'};
  request.RequestId = "8476a536-e9f4-11e8-9739-2dfe598c3fcd";
  request.Deadline.Seconds = std::time(nullptr) + 300;
  request.InvokedFunctionArn = "arn:aws:lambda:us-east-2:123456789012:function:hello";
  return request;
}

// A started process listening on a known port.
struct Served {
  uint16_t port = FreePort();
  FunctionProcess process{{.environment = {"_LAMBDA_SERVER_PORT=" + std::to_string(port), "TZ=UTC"}}};
};

TEST(ServingTest, FirstAndSecondInvokeGetTheExactReplyBytes) {
  Served served;
  TestPeer peer(ConnectWhenListening(served.port));
  ASSERT_TRUE(peer.connected());
  ASSERT_EQ(kFirstInvokeReply.size(), 340u);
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
  const int fd = ConnectWhenListening(port);
  ASSERT_GE(fd, 0) << "not listening on " << port;
  close(fd);
  EXPECT_EQ(ListeningPorts(process.pid()), std::vector<uint16_t>{port});
  EXPECT_EQ(ConnectOnce(AF_INET6, port), -1);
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
  std::this_thread::sleep_for(100ms);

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
  for (const bool inherited_ignored : {false, true}) {
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
      const uint16_t port = FreePort();
      FunctionProcess process({.environment = {"_LAMBDA_SERVER_PORT=" + std::to_string(port)},
                               .inherit_ignored_ending_signals = inherited_ignored});
      const int fd = ConnectWhenListening(port);
      ASSERT_GE(fd, 0);
      close(fd);
      ASSERT_EQ(kill(process.pid(), signal_number), 0);
      const std::optional<int> status = process.WaitForExit(5s);
      ASSERT_TRUE(status) << "signal " << signal_number << " did not end it";
      ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
      EXPECT_EQ(WTERMSIG(*status), signal_number);
      EXPECT_EQ(process.Stderr(100ms), "");
    }
  }
}

TEST(ServingTest, BrokenPipeDoesNotEndTheProcess) {
  Served served;
  // Replies written after the peer has gone raise SIGPIPE unless it is ignored.
  for (int i = 0; i < 10; ++i) {
    TestPeer leaving(ConnectWhenListening(served.port));
    leaving.Call("Function.Invoke", 1, SomeInvocation());
    leaving.Call("Function.Invoke", 2, SomeInvocation());
    shutdown(leaving.fd(), SHUT_RD);
    leaving.Abort();
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(served.process.Running());
  TestPeer staying(ConnectWhenListening(served.port));
  staying.Call("Function.Invoke", 1, SomeInvocation());
  EXPECT_EQ(staying.ReadExactly(kFirstInvokeReply.size()), kFirstInvokeReply);
}

}  // namespace
}  // namespace process_testing
