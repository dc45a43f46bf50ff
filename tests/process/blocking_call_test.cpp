// A call whose handler blocks holds up neither the later calls of its own
// connection nor the calls of another one. Shown without timing: the blocked
// call is released only once the others have been answered, and gives up
// with an error after 10 s if they never are.

#include <gtest/gtest.h>

#include <string>

#include "fnrt/invocation/messages.h"
#include "process/function_process.h"
#include "support/test_peer.h"

namespace process_testing {
namespace {

using test_support::TestPeer;

fnrt::messages::InvokeRequest InvocationOf(const std::string& event) {
  fnrt::messages::InvokeRequest request = SomeInvokeRequest("latch");
  request.Payload = fnrt::base::SharedBytes(std::vector<std::uint8_t>(event.begin(), event.end()));
  return request;
}

std::string PayloadOf(const fnrt::messages::InvokeResponse& reply) {
  return std::string(reply.Payload.begin(), reply.Payload.end());
}

TEST(BlockingCall, BlockedHandlerHoldsUpNeitherItsConnectionNorAnother) {
  const uint16_t port = FreePort();
  FunctionProcess process(
      {.environment = ListeningEnvironment(port), .program = std::string(FN_BINARY_DIR) + "/latch-function"});
  TestPeer a(ConnectWhenListening(port));
  TestPeer b(ConnectWhenListening(port));
  ASSERT_TRUE(a.connected() && b.connected());
  // Beyond the handler's own 10 s: a reply that never comes fails the read.
  LimitWaits(a.fd(), 20s);
  LimitWaits(b.fd(), 20s);

  a.Call("Function.Invoke", 1, InvocationOf("\"wait\""));
  a.Call("Function.Ping", 2, fnrt::messages::PingRequest{});
  fnrt::rpc::Response header;
  fnrt::messages::PingResponse pong;
  ASSERT_TRUE(a.Receive(header, pong).ok());
  EXPECT_EQ(header.Seq, 2u) << "the Ping waited behind the blocked call";
  EXPECT_EQ(header.Error, "");

  b.Call("Function.Invoke", 1, InvocationOf("{}"));
  fnrt::messages::InvokeResponse reply;
  ASSERT_TRUE(b.Receive(header, reply).ok());
  EXPECT_EQ(header.Seq, 1u);
  EXPECT_EQ(PayloadOf(reply), "\"plain\"") << "the other connection waited behind the blocked call";

  // Only now is the blocked call let go; had the Ping or the Invoke waited
  // for it, its handler would have given up after 10 s with an error.
  b.Call("Function.Invoke", 2, InvocationOf("\"release\""));
  ASSERT_TRUE(b.Receive(header, reply).ok());
  EXPECT_EQ(header.Seq, 2u);
  EXPECT_EQ(PayloadOf(reply), "\"released\"");
  fnrt::messages::InvokeResponse waited;
  ASSERT_TRUE(a.Receive(header, waited).ok());
  EXPECT_EQ(header.Seq, 1u);
  EXPECT_EQ(waited.Error, nullptr) << waited.Error->Message;
  EXPECT_EQ(PayloadOf(waited), "\"waited\"");
  EXPECT_TRUE(process.Running());
}

}  // namespace
}  // namespace process_testing
