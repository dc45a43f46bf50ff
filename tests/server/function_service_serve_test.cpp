// The invocation service served over a connection, byte for byte as the peer
// reads it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fnrt/invocation/function_service.h"
#include "fnrt/invocation/handler_wrapper.h"
#include "fnrt/invocation/messages.h"
#include "fnrt/rpc/serve.h"
#include "fnrt/rpc/service_registry.h"
#include "support/hex.h"
#include "support/serving_runtime.h"
#include "support/test_peer.h"

namespace fnrt::rpc {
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

// What the handlers of the payload tests were given, call by call.
struct ReceivedPayloads {
  std::mutex mu;
  std::vector<Bytes> payloads;
  void Add(std::span<const std::uint8_t> payload) {
    std::lock_guard lock(mu);
    payloads.emplace_back(payload.begin(), payload.end());
  }
};

// A payload no two sizes share a prefix pattern of, every byte value in it.
Bytes PatternPayload(std::size_t size) {
  Bytes payload(size);
  for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>((i * 131 + size) % 251);
  return payload;
}

messages::InvokeRequest RequestWith(const Bytes& payload) {
  messages::InvokeRequest request;
  request.Payload = payload;
  request.RequestId = "request-1";
  request.Deadline.Seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch() +
                                                       std::chrono::minutes(5))
          .count();
  return request;
}

// Serves `handler` on one connection for the test body, which talks to it
// through `peer`.
template <class F, class Body>
void ServeHandler(F handler, Body body) {
  const invocation::FunctionEnvironment environment;
  invocation::Function function(invocation::HandlerWrapper(std::move(handler)), environment);
  StderrLogSink log;
  ServiceRegistry registry;
  ASSERT_TRUE(registry.Register(function, {Method("Invoke", &invocation::Function::Invoke)}, log).ok());
  test_support::StartedServingRuntime runtime;
  TestPeer peer;
  int fd = peer.server_fd;
  auto served = std::async(std::launch::async, [&, fd] { ServeConnection(fd, registry, log, runtime); });
  body(peer);
  peer.StopSending();
  (void)peer.ReadUntilClosed();
  served.wait();
}

// Sizes on both sides of the read buffer's size, the message storage's first
// read and its doublings, one after the other on one connection, so that
// each call's storage is the last one's, reused or grown.
TEST(FunctionServiceServing, HandlersReceiveExactlyThePayloadSentAcrossTheStorageSteps) {
  const std::vector<std::size_t> sizes = {0,     1,      4095,        4096,    4097, 65535,  65536,
                                          65537, 131072, 131073 + 17, 1048576, 3000, 262145, 1048576 + 7};
  const auto run = [&](auto handler, ReceivedPayloads& received, const char* shape) {
    ServeHandler(handler, [&](TestPeer& peer) {
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        peer.Call("Function.Invoke", i + 1, RequestWith(PatternPayload(sizes[i])));
        rpc::Response header;
        messages::InvokeResponse reply;
        ASSERT_TRUE(peer.Receive(header, reply).ok()) << shape << " size " << sizes[i];
        EXPECT_EQ(header.Error, "");
        EXPECT_EQ(std::string(reply.Payload.begin(), reply.Payload.end()), "\"ok\"");
      }
    });
    ASSERT_EQ(received.payloads.size(), sizes.size()) << shape;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_TRUE(received.payloads[i] == PatternPayload(sizes[i])) << shape << " size " << sizes[i];
    }
  };
  ReceivedPayloads viewed;
  run(
      [&viewed](std::span<const std::uint8_t> event) -> std::string {
        viewed.Add(event);
        return "ok";
      },
      viewed, "span");
  ReceivedPayloads copied;
  run(
      [&copied](const messages::Bytes& event) -> std::string {
        copied.Add(event);
        return "ok";
      },
      copied, "const messages::Bytes&");
  ReceivedPayloads text;
  run(
      [&text](std::string_view event) -> std::string {
        text.Add({reinterpret_cast<const std::uint8_t*>(event.data()), event.size()});
        return "ok";
      },
      text, "std::string_view");
}

// A call whose bytes arrive a byte at a time where the framing and the
// storage change step (the counts, the header, the payload's start, around
// the first read's 64 KiB), in small uneven pieces elsewhere, each after a
// pause, so that the connection reads them as they come.
TEST(FunctionServiceServing, APayloadTrickledInArrivesWhole) {
  ReceivedPayloads received;
  const Bytes payload = PatternPayload(70 * 1024 + 3);
  ServeHandler(
      [&received](std::span<const std::uint8_t> event) -> std::string {
        received.Add(event);
        return "ok";
      },
      [&](TestPeer& peer) {
        const Bytes call = peer.Encode("Function.Invoke", 1, RequestWith(payload));
        const auto bytewise = [](std::size_t at) { return at < 1500 || (at > 65000 && at < 66100); };
        std::size_t sent = 0;
        while (sent < call.size()) {
          const std::size_t piece =
              bytewise(sent) ? 1 : std::min<std::size_t>(call.size() - sent, 97 + sent % 389);
          peer.SendRaw(std::span(call).subspan(sent, piece));
          sent += piece;
          std::this_thread::sleep_for(std::chrono::microseconds(20));  // paces the trickle on purpose
        }
        rpc::Response header;
        messages::InvokeResponse reply;
        ASSERT_TRUE(peer.Receive(header, reply).ok());
        EXPECT_EQ(header.Error, "");
      });
  ASSERT_EQ(received.payloads.size(), 1u);
  EXPECT_TRUE(received.payloads[0] == payload);
}

}  // namespace
}  // namespace fnrt::rpc
