// The invocation service served over a connection, byte for byte as the peer
// reads it.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>

#include "fnrt/invocation/function_service.h"
#include "fnrt/invocation/handler_wrapper.h"
#include "fnrt/invocation/messages.h"
#include "fnrt/rpc/serve.h"
#include "fnrt/rpc/service_registry.h"
#include "support/hex.h"
#include "support/serving_runtime.h"
#include "support/test_peer.h"

namespace rpc {
namespace {

using test_support::Bytes;
using test_support::Hex;
using test_support::TestPeer;

// The first Invoke reply of a fresh process on its first connection, Seq 1:
// the definition of Response, the header, the definitions of InvokeResponse,
// InvokeResponse_Error, the StackTrace list and the stack frame, the value.
constexpr std::string_view kFirstInvokeReply =
    // Response
    "3A FF 81 03 01 01 08 52 65 73 70 6F 6E 73 65 01 FF 82 00 01 03"
    " 01 0D 53 65 72 76 69 63 65 4D 65 74 68 6F 64 01 0C 00 01 03 53 65 71 01 06 00"
    " 01 05 45 72 72 6F 72 01 0C 00 00 00"
    // header: Function.Invoke, Seq 1
    " 16 FF 82 01 0F 46 75 6E 63 74 69 6F 6E 2E 49 6E 76 6F 6B 65 01 01 00"
    // InvokeResponse
    " 33 FF 83 03 01 01 0E 49 6E 76 6F 6B 65 52 65 73 70 6F 6E 73 65 01 FF 84 00 01 02"
    " 01 07 50 61 79 6C 6F 61 64 01 0A 00 01 05 45 72 72 6F 72 01 FF 86 00 00 00"
    // InvokeResponse_Error
    " 56 FF 85 03 01 01 14 49 6E 76 6F 6B 65 52 65 73 70 6F 6E 73 65 5F 45 72 72 6F 72 01 FF 86 00 01 04"
    " 01 07 4D 65 73 73 61 67 65 01 0C 00 01 04 54 79 70 65 01 0C 00"
    " 01 0A 53 74 61 63 6B 54 72 61 63 65 01 FF 8A 00 01 0A 53 68 6F 75 6C 64 45 78 69 74 01 02 00 00 00"
    // []*messages.InvokeResponse_Error_StackFrame
    " 3A FF 89 02 01 01 2B 5B 5D 2A 6D 65 73 73 61 67 65 73 2E 49 6E 76 6F 6B 65 52 65 73 70 6F 6E 73 65"
    " 5F 45 72 72 6F 72 5F 53 74 61 63 6B 46 72 61 6D 65 01 FF 8A 00 01 FF 88 00 00"
    // InvokeResponse_Error_StackFrame, unnamed
    " 28 FF 87 03 01 02 FF 88 00 01 03 01 04 50 61 74 68 01 0C 00 01 04 4C 69 6E 65 01 04 00"
    " 01 05 4C 61 62 65 6C 01 0C 00 00 00"
    // the reply value: Payload "\"Hello World\""
    " 12 FF 84 01 0D 22 48 65 6C 6C 6F 20 57 6F 72 6C 64 22 00";

// A later Invoke reply on the same connection, Seq 2: header and value only.
constexpr std::string_view kLaterInvokeReply =
    "16 FF 82 01 0F 46 75 6E 63 74 69 6F 6E 2E 49 6E 76 6F 6B 65 01 02 00"
    " 12 FF 84 01 0D 22 48 65 6C 6C 6F 20 57 6F 72 6C 64 22 00";

TEST(FunctionServiceServing, InvokeRepliesAreExactlyTheseBytes) {
  const invocation::FunctionEnvironment environment;
  invocation::HandlerWrapper handler(
      [](const invocation::InvocationContext&) -> std::pair<std::string, base::Error> {
        return {"Hello World", base::Error()};
      });
  invocation::Function function(std::move(handler), environment);
  StderrLogSink log;
  ServiceRegistry registry;
  ASSERT_TRUE(registry
                  .Register(function,
                            {Method("Invoke", &invocation::Function::Invoke),
                             Method("Ping", &invocation::Function::Ping)},
                            log)
                  .ok());
  test_support::StartedServingRuntime runtime;  // fresh, as in a new process

  TestPeer peer;
  int fd = peer.server_fd;
  auto served = std::async(std::launch::async, [&, fd] { ServeConnection(fd, registry, log, runtime); });
  messages::InvokeRequest request;
  request.Payload = {'{', '}'};
  request.RequestId = "request-1";
  request.Deadline.Seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch() +
                                                       std::chrono::minutes(5))
          .count();

  peer.Call("Function.Invoke", 1, request);
  const Bytes first = Hex(kFirstInvokeReply);
  ASSERT_EQ(first.size(), 340u);
  EXPECT_EQ(peer.ReadExactly(first.size()), first);

  peer.Call("Function.Invoke", 2, request);
  const Bytes later = Hex(kLaterInvokeReply);
  ASSERT_EQ(later.size(), 42u);
  EXPECT_EQ(peer.ReadExactly(later.size()), later);

  peer.StopSending();
  EXPECT_TRUE(peer.ReadUntilClosed().empty());
  served.wait();
}

}  // namespace
}  // namespace rpc
