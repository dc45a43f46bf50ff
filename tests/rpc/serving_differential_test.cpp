// The serving path against a reader that waits on a blocking socket for every
// message (support/blocking_reference.h): for a table of call streams, each
// sent in two writes split at every byte boundary and one byte per write, the
// replies (per Seq) and the closing must be the reference's, and so must the
// timing: once the path has been given exactly the bytes after which the
// reference replied or closed, it has done so too, with nothing more to come.
//
// Only the public entry is used (support/serving_comparison.h), so the test
// holds whatever the serving core is made of.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "fnrt/rpc/service_registry.h"
#include "support/blocking_reference.h"
#include "support/recording_log.h"
#include "support/serving_comparison.h"
#include "support/serving_runtime.h"
#include "support/wire_builder.h"

namespace fnrt::rpc {
namespace {

using namespace test_support::wire;
using test_support::EchoingFunction;
using test_support::ReferenceEvent;
using test_support::SeenReply;

// TypeIds of the peer's types in the table below.
constexpr std::int32_t kRequest = 65;
constexpr std::int32_t kPing = 66;
constexpr std::int32_t kInvoke = 67;
constexpr std::int32_t kString = 6;
constexpr std::int32_t kSigned = 2;
constexpr std::int32_t kUnsigned = 3;
constexpr std::int32_t kBytes = 5;

const Bytes kRequestDef = StructDef(kRequest, "Request", {{"ServiceMethod", kString}, {"Seq", kUnsigned}});
const Bytes kPingDef = StructDef(kPing, "PingRequest", {});
const Bytes kInvokeDef = StructDef(kInvoke, "InvokeRequest", {{"Payload", kBytes}, {"RequestId", kString}});

Bytes Header(std::string_view method, std::uint64_t seq) {
  return Value(kRequest, Cat({{0x01}, Str(method), {0x01}, Uint(seq), {0x00}}));
}
const Bytes kPingArg = Value(kPing, {0x00});
Bytes InvokeArg(std::string_view payload, std::string_view id) {
  return Value(kInvoke, Cat({{0x01}, Str(payload), {0x01}, Str(id), {0x00}}));
}
// A first call of each method, with the definitions a new connection needs.
const Bytes kFirstPing = Cat({kRequestDef, Header("Function.Ping", 1), kPingDef, kPingArg});
Bytes Ping(std::uint64_t seq) { return Cat({Header("Function.Ping", seq), kPingArg}); }
// A definition message that fails to be read: a length byte above 8.
const Bytes kBrokenDef = Msg(Cat({Int(-kPing), {0x03, 0xF0}}));
Bytes Cut(const Bytes& b, std::size_t drop) { return Bytes(b.begin(), b.end() - static_cast<long>(drop)); }

struct Row {
  const char* name;
  Bytes stream;
  bool ends = false;  // the peer's sending side ends after the stream
};

std::vector<Row> Rows() {
  const Bytes invoke_first =
      Cat({kRequestDef, Header("Function.Invoke", 2), kInvokeDef, InvokeArg("hi", "r1")});
  return {
      // Well-formed calls.
      {"ping", kFirstPing},
      {"invoke", invoke_first},
      {"calls back to back",
       Cat({kFirstPing, Ping(2), kInvokeDef, Header("Function.Invoke", 3), InvokeArg("a", "b"), Ping(4)})},
      {"calls, then the end", Cat({kFirstPing, Ping(2)}), true},
      {"unknown method, then a ping",
       Cat({kRequestDef, Header("Function.Nope", 1), kPingDef, kPingArg, Ping(2)})},
      {"unknown service", Cat({kRequestDef, Header("Other.Ping", 1), kPingDef, kPingArg, Ping(2)})},
      {"ill-formed name", Cat({kRequestDef, Header("Ping", 1), kPingDef, kPingArg, Ping(2)})},
      // A header that cannot be read: the connection closes, no reply.
      {"header of an undefined TypeId", Value(70, {0x00})},
      {"header of a non-record TypeId", Value(kString, Str("x"))},
      {"header fields match nothing", Cat({StructDef(kRequest, "Request", {{"Other", kString}}),
                                           Value(kRequest, Cat({{0x01}, Str("x"), {0x00}}))})},
      {"Seq defined as signed",
       Cat({StructDef(kRequest, "Request", {{"ServiceMethod", kString}, {"Seq", kSigned}}),
            Header("Function.Ping", 1)})},
      {"header's type defined twice", Cat({kRequestDef, kRequestDef, Header("Function.Ping", 1)})},
      {"definition alone for a defined TypeId", Cat({kFirstPing, Msg(Int(-kRequest)), Ping(2)})},
      {"definition for a TypeId below 64", Cat({Msg(Int(-10)), kFirstPing})},
      {"header field numbers out of bounds", Cat({kRequestDef, Value(kRequest, {0x05, 0x00})})},
      {"uint out of range in the header", Cat({kRequestDef, Value(kRequest, {0x02, 0xF0, 0x01})})},
      {"uint past its message in the header", Cat({kRequestDef, Value(kRequest, {0x02, 0xFE, 0x01})})},
      {"negative delta in the header",
       Cat({kRequestDef, Value(kRequest, Cat({Uint(std::uint64_t{1} << 63), {0x00}}))})},
      {"empty field name in the header's type",
       Cat({StructDef(kRequest, "Request", {{"", kString}, {"Seq", kUnsigned}}),
            Header("Function.Ping", 1)})},
      {"broken definition before the header", Cat({kBrokenDef, kFirstPing})},
      {"zero-length message for a header", Cat({kFirstPing, Bytes{0x00}, Ping(2)})},
      {"message count too large", Cat({kFirstPing, Bytes{0xFC, 0x40, 0x00, 0x00, 0x00}})},
      {"message count's length byte out of range", Cat({kFirstPing, Bytes{0x80}})},
      {"header cut inside its message, then the end", Cut(kFirstPing, kPingDef.size() + kPingArg.size() + 3),
       true},
      {"header cut inside its count, then the end", Cat({kFirstPing, Bytes{0xFE, 0x01}}), true},
      {"the end where a header is due", kFirstPing, true},
      // A header, then an argument whose definition fails: an error reply, and on.
      {"argument definition with extra bytes",
       Cat({kRequestDef, Header("Function.Ping", 1),
            Msg(Cat({StructDefBody(kPing, "PingRequest", {}), {0x07}})), Ping(2)})},
      {"two definitions in one message",
       Cat({kRequestDef, Header("Function.Invoke", 1),
            Msg(Cat({StructDefBody(kInvoke, "InvokeRequest", {{"Payload", kBytes}}),
                     StructDefBody(68, "Other", {})})),
            Header("Function.Invoke", 2), InvokeArg("p", "q")})},
      {"argument definition field numbers out of bounds",
       Cat({kRequestDef, Header("Function.Ping", 1), Msg(Cat({Int(-kPing), {0x3F}})), kPingDef, Ping(2)})},
      {"argument definition for a defined TypeId",
       Cat({kRequestDef, Header("Function.Ping", 1), Msg(Int(-kRequest)), kPingDef, Ping(2)})},
      {"argument definition for a defined TypeId, with its bytes",
       Cat({kRequestDef, Header("Function.Ping", 1), kRequestDef, kPingDef, Ping(2)})},
      {"argument definition with a broken uint",
       Cat({kRequestDef, Header("Function.Ping", 1), kBrokenDef, kPingDef, Ping(2)})},
      {"unknown method whose argument definition fails",
       Cat({kRequestDef, Header("Function.Nope", 1), kBrokenDef, kPingDef, Ping(2)})},
      // A header, then an argument value that cannot be read.
      {"argument field of the wrong type", Cat({kRequestDef, Header("Function.Invoke", 1),
                                                StructDef(kInvoke, "InvokeRequest", {{"Payload", kString}}),
                                                Value(kInvoke, Cat({{0x01}, Str("x"), {0x00}})), Ping(2)})},
      {"argument fields match nothing", Cat({kRequestDef, Header("Function.Invoke", 1),
                                             StructDef(kInvoke, "InvokeRequest", {{"Other", kString}}),
                                             Value(kInvoke, {0x00}), kPingDef, Ping(2)})},
      {"argument string count too large", Cat({kRequestDef, Header("Function.Invoke", 1), kInvokeDef,
                                               Value(kInvoke, {0x02, 0x7F}), kPingDef, Ping(2)})},
      {"argument of an undefined TypeId",
       Cat({kRequestDef, Header("Function.Ping", 1), Value(90, {0x00}), kPingDef, Ping(2)})},
      {"the end before the argument", Cat({kRequestDef, Header("Function.Ping", 1)}), true},
      {"the end inside the argument", Cut(kFirstPing, 1), true},
      // Several calls with failures between them.
      {"failures between calls",
       Cat({kFirstPing, Header("Function.Invoke", 2), kBrokenDef, kInvokeDef, Header("Function.Invoke", 3),
            InvokeArg("x", "y"), Header("Function.Nope", 4), kPingArg, Header("Function.Ping", 5),
            Msg(Int(-kRequest)), Ping(6), Value(70, {0x00}), Ping(7)})},
  };
}

class ServingDifferentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        registry_
            .Register(function_,
                      {Method("Ping", &EchoingFunction::Ping), Method("Invoke", &EchoingFunction::Invoke)},
                      log_)
            .ok());
  }

  // Feeds `row` to a fresh connection in the pieces that begin at `cuts`.
  std::string Feed(const Row& row, const std::vector<ReferenceEvent>& events,
                   const std::vector<std::size_t>& cuts) {
    test_support::ComparedConnection connection(registry_, log_, runtime_);
    return connection.Feed(row.stream, row.ends, events, cuts);
  }

  EchoingFunction function_;
  ServiceRegistry registry_;
  test_support::RecordingLog log_;
  // Last: destroyed first, once every call has finished.
  test_support::StartedServingRuntime runtime_;
};

TEST_F(ServingDifferentialTest, EverySplitIsServedAsTheBlockingReaderServesIt) {
  for (const Row& row : Rows()) {
    const std::vector<ReferenceEvent> events = test_support::RunBlockingReference(row.stream, row.ends);
    ASSERT_FALSE(events.empty() && row.ends) << row.name << ": the reference did nothing";
    std::string why = Feed(row, events, {0});
    for (std::size_t split = 1; why.empty() && split < row.stream.size(); ++split) {
      why = Feed(row, events, {0, split});
      if (!why.empty()) why = "split at " + std::to_string(split) + ", " + why;
    }
    if (why.empty()) {
      std::vector<std::size_t> every_byte(row.stream.size());
      for (std::size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = i;
      why = Feed(row, events, every_byte);
      if (!why.empty()) why = "a byte per write, " + why;
    }
    EXPECT_EQ(why, "") << row.name;
  }
  EXPECT_TRUE(log_.lines().empty());
}

// The reference itself, on the worked example's ping: it replies once the
// argument's last byte is read, and closes at the end.
TEST_F(ServingDifferentialTest, TheReferenceActsWhenAMessageIsWhole) {
  const Bytes stream = Cat({kFirstPing, Header("Function.Ping", 2), kBrokenDef});
  const std::vector<ReferenceEvent> events = test_support::RunBlockingReference(stream, true);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].read, kFirstPing.size());
  EXPECT_EQ(events[0].reply, (SeenReply{1, "Function.Ping", "", ""}));
  EXPECT_EQ(events[1].read, stream.size());
  EXPECT_FALSE(events[1].after_end);
  EXPECT_EQ(events[1].reply, (SeenReply{2, "Function.Ping", "extra data in buffer", ""}));
  EXPECT_TRUE(events[2].closed);
  EXPECT_TRUE(events[2].after_end);
}

}  // namespace
}  // namespace fnrt::rpc
