/*
 * Checks the encoder's output byte for byte against hex fixtures of RPC replies, each a header
 * record followed by a body. A message is a byte count, a TypeId (negated for a definition) and
 * the content. TypeIds are handed out in order of first use, so a fixture holds only for the order
 * of writes in its test; writing another body type first shifts the later ones. The type registry
 * may be shared by several encoders, while each encoder keeps its own record of the definitions it
 * has sent. Later tests reuse a connection whose definitions are already out and look at single
 * value messages.
 */
#include "fnrt/valuestream/encoder.h"

#include <gtest/gtest.h>

#include "fnrt/invocation/messages.h"
#include "fnrt/rpc/call_headers.h"
#include "valuestream/encoder_test_sinks.h"

namespace fnrt::valuestream {
namespace {

using messages::InvokeResponse;
using messages::InvokeResponse_Error;
using messages::InvokeResponse_Error_StackFrame;
using testing::CaptureSink;
using testing::Hex;
using testing::ToHex;

// The messages of a first Invoke reply on a connection, with Response 65,
// InvokeResponse 66, InvokeResponse_Error 67, the stack frame 68 and the
// StackTrace list 69.
const char* const kResponseDefinition =
    "3A FF 81 03 01 01 08 52 65 73 70 6F 6E 73 65 01 FF 82 00 01 03 "
    "01 0D 53 65 72 76 69 63 65 4D 65 74 68 6F 64 01 0C 00 "
    "01 03 53 65 71 01 06 00 "
    "01 05 45 72 72 6F 72 01 0C 00 00 00";
// 22 bytes: TypeId 65, then each field as a step from the previous field number and its value.
// Step 1 gives the 15 characters of the method, step 1 the unsigned Seq 1, and 00 ends the record.
// The empty Error is left out.
const char* const kInvokeHeaderSeq1 = "16 FF 82 01 0F 46 75 6E 63 74 69 6F 6E 2E 49 6E 76 6F 6B 65 01 01 00";
// The Error field already refers to TypeId 67 (FF 86), whose definition only follows in the next
// message.
const char* const kInvokeResponseDefinition =
    "33 FF 83 03 01 01 0E 49 6E 76 6F 6B 65 52 65 73 70 6F 6E 73 65 01 FF 84 00 01 02 "
    "01 07 50 61 79 6C 6F 61 64 01 0A 00 "
    "01 05 45 72 72 6F 72 01 FF 86 00 00 00";
const char* const kErrorDefinition =
    "56 FF 85 03 01 01 14 49 6E 76 6F 6B 65 52 65 73 70 6F 6E 73 65 5F 45 72 72 6F 72 01 FF 86 00 01 04 "
    "01 07 4D 65 73 73 61 67 65 01 0C 00 "
    "01 04 54 79 70 65 01 0C 00 "
    "01 0A 53 74 61 63 6B 54 72 61 63 65 01 FF 8A 00 "
    "01 0A 53 68 6F 75 6C 64 45 78 69 74 01 02 00 00 00";
const char* const kStackTraceDefinition =
    "3A FF 89 02 01 01 2B 5B 5D 2A 6D 65 73 73 61 67 65 73 2E 49 6E 76 6F 6B 65 52 65 73 70 6F 6E 73 65 5F "
    "45 72 72 6F 72 5F 53 74 61 63 6B 46 72 61 6D 65 01 FF 8A 00 01 FF 88 00 00";
// Goes out after the list that refers to it, although its TypeId 68 is lower than the list's 69:
// ids follow registration, messages follow the walk through the fields.
const char* const kStackFrameDefinition =
    "28 FF 87 03 01 02 FF 88 00 01 03 "
    "01 04 50 61 74 68 01 0C 00 "
    "01 04 4C 69 6E 65 01 04 00 "
    "01 05 4C 61 62 65 6C 01 0C 00 00 00";
// Payload is 0D, 13 bytes, quotes included. The null Error adds nothing, yet its type is still
// defined beforehand, because definitions depend on the type and not on the value.
const char* const kHelloReply = "12 FF 84 01 0D 22 48 65 6C 6C 6F 20 57 6F 72 6C 64 22 00";

// Decodes and formats again, so the spacing and line breaks of a fixture do not matter in a
// comparison.
std::string HexOf(const char* fixture) { return ToHex(Hex(fixture)); }

rpc::Response Header(std::string method, std::uint64_t seq, std::string error = "") {
  return rpc::Response{std::move(method), seq, std::move(error)};
}

InvokeResponse HelloReply() {
  InvokeResponse reply;
  const std::string_view json = "\"Hello World\"";
  reply.Payload.assign(json.begin(), json.end());
  return reply;
}

// encoder_ is built from the other three members and must stay declared after them, since members
// are initialized in order of declaration.
class EncoderTest : public ::testing::Test {
 protected:
  TypeRegistry types_;
  NameRegistry names_;
  CaptureSink sink_;
  StreamEncoder encoder_{sink_, types_, names_};
};

TEST_F(EncoderTest, FirstInvokeReplyOfAConnectionThenALaterOne) {
  const rpc::Response header = Header("Function.Invoke", 1);
  const InvokeResponse reply = HelloReply();
  ASSERT_TRUE(encoder_.WriteValue(&header).ok());
  ASSERT_TRUE(encoder_.WriteValue(&reply).ok());
  const std::vector<std::string> first = {
      HexOf(kResponseDefinition), HexOf(kInvokeHeaderSeq1),     HexOf(kInvokeResponseDefinition),
      HexOf(kErrorDefinition),    HexOf(kStackTraceDefinition), HexOf(kStackFrameDefinition),
      HexOf(kHelloReply)};
  EXPECT_EQ(sink_.HexMessages(), first);
  // The sum of the seven counts plus one count byte each: 59 + 23 + 52 + 87 + 59 + 41 + 19.
  EXPECT_EQ(sink_.TotalBytes(), 340u);

  sink_.Clear();
  const rpc::Response second = Header("Function.Invoke", 2);
  ASSERT_TRUE(encoder_.WriteValue(&second).ok());
  ASSERT_TRUE(encoder_.WriteValue(&reply).ok());
  EXPECT_EQ(
      sink_.HexMessages(),
      (std::vector<std::string>{HexOf("16 FF 82 01 0F 46 75 6E 63 74 69 6F 6E 2E 49 6E 76 6F 6B 65 01 02 00"),
                                HexOf(kHelloReply)}));
  EXPECT_EQ(sink_.TotalBytes(), 42u);

  // Another connection receives every definition again, with the same TypeIds.
  CaptureSink other_sink;
  // Sharing types_ is what keeps the TypeIds equal; with the definitions sent tracked per encoder,
  // this one starts from nothing.
  StreamEncoder other(other_sink, types_, names_);
  ASSERT_TRUE(other.WriteValue(&header).ok());
  ASSERT_TRUE(other.WriteValue(reply).ok());  // by value or through a pointer alike
  EXPECT_EQ(other_sink.HexMessages(), first);
}

// Records which writes came in parts, and where their middle part lay.
class PartsSink : public CaptureSink {
 public:
  Error WriteParts(std::span<const std::uint8_t> head, std::span<const std::uint8_t> middle,
                   std::span<const std::uint8_t> tail) override {
    // Only the address is kept, so it may be compared only while the payload it points into is
    // alive.
    middles.push_back(middle.data());
    return ByteSink::WriteParts(head, middle, tail);  // joined, through Write
  }
  std::vector<const std::uint8_t*> middles;
};

// A large reply payload is handed to the sink where it lies, not copied into
// the message; the bytes of the message are the same either way.
TEST_F(EncoderTest, LargePayloadIsWrittenFromWhereItLiesAndTheBytesAreUnchanged) {
  PartsSink sink;
  StreamEncoder encoder(sink, types_, names_);
  const rpc::Response header = Header("Function.Invoke", 1);
  ASSERT_TRUE(encoder.WriteValue(header).ok());  // definitions and header, whole
  for (const std::size_t size : {std::size_t{16 * 1024 - 1}, std::size_t{16 * 1024}, std::size_t{20000}}) {
    sink.Clear();
    sink.middles.clear();
    InvokeResponse reply;
    reply.Payload.resize(size);
    // Multiplying by the odd number 13 runs through all 256 byte values before repeating, so
    // shifted or lost bytes show up.
    for (std::size_t i = 0; i < size; ++i) reply.Payload[i] = static_cast<std::uint8_t>(i * 13);
    ASSERT_TRUE(encoder.WriteValue(reply).ok());
    const std::size_t messages = sink.messages.size();
    ASSERT_GE(messages, 1u);
    // TypeId 66, field 1, the count, the bytes, the record's end.
    std::vector<std::uint8_t> body = {
        0xFF, 0x84, 0x01, 0xFE, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    body.insert(body.end(), reply.Payload.begin(), reply.Payload.end());
    body.push_back(0x00);
    // The count leaves itself out. For a payload of 16384 the body is 6 + 16384 + 1 = 16391 bytes,
    // 0x4007, written as FE 40 07, where FE announces two bytes.
    std::vector<std::uint8_t> message = {0xFE, static_cast<std::uint8_t>(body.size() >> 8),
                                         static_cast<std::uint8_t>(body.size())};
    message.insert(message.end(), body.begin(), body.end());
    EXPECT_TRUE(sink.messages.back() == message) << size;
    // The payload's own size decides, not the message's: with 16383 bytes the body is 16390, over
    // 16 KiB, and still goes out whole. Exactly 16 KiB is already split.
    if (size < 16 * 1024) {
      EXPECT_TRUE(sink.middles.empty()) << size;
    } else {
      EXPECT_EQ(sink.middles, (std::vector<const std::uint8_t*>{reply.Payload.data()})) << size;
    }
  }
}

TEST_F(EncoderTest, PingFirstTakesTheNextTypeIdAndMovesInvokeTypes) {
  const rpc::Response header = Header("Function.Ping", 0);
  const messages::PingResponse pong;
  ASSERT_TRUE(encoder_.WriteValue(&header).ok());
  ASSERT_TRUE(encoder_.WriteValue(&pong).ok());
  EXPECT_EQ(sink_.HexMessages(),
            (std::vector<std::string>{
                HexOf(kResponseDefinition),
                HexOf("12 FF 82 01 0D 46 75 6E 63 74 69 6F 6E 2E 50 69 6E 67 00"),
                HexOf("18 FF 83 03 01 01 0C 50 69 6E 67 52 65 73 70 6F 6E 73 65 01 FF 84 00 00 00"),
                HexOf("03 FF 84 00"),
            }));

  sink_.Clear();
  const InvokeResponse reply = HelloReply();
  ASSERT_TRUE(encoder_.WriteValue(&reply).ok());
  ASSERT_EQ(sink_.messages.size(), 5u);
  EXPECT_EQ(ToHex(sink_.messages[0]).substr(0, 8), "33 FF 85");  // InvokeResponse defined as 67
  // One registration step numbers the record, its error record, the stack frame and then the list,
  // so PingResponse taking 66 moves all four up by one.
  EXPECT_EQ(types_.Lookup(TypeOf<InvokeResponse_Error>()).id, 68);
  EXPECT_EQ(types_.Lookup(TypeOf<InvokeResponse_Error_StackFrame>()).id, 69);
  EXPECT_EQ(types_.Lookup(TypeOf<decltype(InvokeResponse_Error::StackTrace)>()).id, 70);
  EXPECT_EQ(ToHex(sink_.messages[4]), HexOf("12 FF 86 01 0D 22 48 65 6C 6C 6F 20 57 6F 72 6C 64 22 00"));
}

TEST_F(EncoderTest, ErrorReplyFirstDefinesTheEmptyRecordWithoutName) {
  const rpc::Response header = Header("Function.Unknown", 3, "rpc: can't find method Function.Unknown");
  const rpc::EmptyRecord body;
  ASSERT_TRUE(encoder_.WriteValue(&header).ok());
  // The definition steps over the name and lists no fields; the value is just its TypeId and the
  // end byte.
  ASSERT_TRUE(encoder_.WriteValue(&body).ok());
  EXPECT_EQ(sink_.HexMessages(),
            (std::vector<std::string>{
                HexOf(kResponseDefinition),
                HexOf("40 FF 82 01 10 46 75 6E 63 74 69 6F 6E 2E 55 6E 6B 6E 6F 77 6E 01 03 "
                      "01 27 72 70 63 3A 20 63 61 6E 27 74 20 66 69 6E 64 20 6D 65 74 68 6F 64 20 "
                      "46 75 6E 63 74 69 6F 6E 2E 55 6E 6B 6E 6F 77 6E 00"),
                HexOf("0A FF 83 03 01 02 FF 84 00 00 00"),
                HexOf("03 FF 84 00"),
            }));
}

// Value messages of Response and InvokeResponse under the TypeIds of the
// first Invoke reply; the definitions are written first and dropped here.
class ReplyValueTest : public EncoderTest {
 protected:
  // Sends both types once so that 65 and 66 are fixed and later writes consist of the value
  // message alone.
  void SetUp() override {
    const rpc::Response header = Header("Function.Invoke", 1);
    ASSERT_TRUE(encoder_.WriteValue(&header).ok());
    ASSERT_TRUE(encoder_.WriteValue(HelloReply()).ok());
    sink_.Clear();
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. The test
  // therefore runs on after a failure, and the empty check guards back().
  template <class T>
  std::string ValueMessage(const T& value) {
    sink_.Clear();
    EXPECT_TRUE(encoder_.WriteValue(value).ok());
    EXPECT_EQ(sink_.messages.size(), 1u);
    return sink_.messages.empty() ? "" : ToHex(sink_.messages.back());
  }
};

TEST_F(ReplyValueTest, HeaderFieldsByPresence) {
  // Seq 128 no longer fits the one-byte form, which ends at 127, so it becomes FF 80: one byte
  // follows, then the value.
  const struct {
    rpc::Response header;
    const char* message;
  } cases[] = {
      // Seq 0 is left out: the end byte follows ServiceMethod, or Error with delta 2.
      {Header("Function.Invoke", 0), "14 FF 82 01 0F 46 75 6E 63 74 69 6F 6E 2E 49 6E 76 6F 6B 65 00"},
      {Header("Function.Invoke", 0, "x"),
       "17 FF 82 01 0F 46 75 6E 63 74 69 6F 6E 2E 49 6E 76 6F 6B 65 02 01 78 00"},
      {Header("Function.Invoke", 128),
       "17 FF 82 01 0F 46 75 6E 63 74 69 6F 6E 2E 49 6E 76 6F 6B 65 01 FF 80 00"},
      {Header("", 0), "03 FF 82 00"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueMessage(c.header), HexOf(c.message)) << c.header.Seq;
}

TEST_F(ReplyValueTest, ErrorRecordAndStackTrace) {
  EXPECT_EQ(ValueMessage(InvokeResponse{}), "03 FF 84 00");

  InvokeResponse syntax;
  syntax.Error = std::make_unique<InvokeResponse_Error>();
  syntax.Error->Message = "unexpected end of JSON input";
  syntax.Error->Type = "SyntaxError";
  // Step 2 skips the empty Payload. Inside Error, Message has 28 characters and Type 11; the empty
  // StackTrace and false ShouldExit are left out. The two closing 00 end Error and then
  // InvokeResponse.
  EXPECT_EQ(
      ValueMessage(syntax),
      HexOf("30 FF 84 02 01 1C 75 6E 65 78 70 65 63 74 65 64 20 65 6E 64 20 6F 66 20 4A 53 4F 4E 20 69 6E 70 "
            "75 74 01 0B 53 79 6E 74 61 78 45 72 72 6F 72 00 00"));

  // Two frames, no delta before either; Line -1 is 01, Line 0 is left out.
  InvokeResponse traced;
  traced.Error = std::make_unique<InvokeResponse_Error>();
  traced.Error->Message = "m";
  traced.Error->Type = "T";
  traced.Error->StackTrace.push_back(
      std::make_unique<InvokeResponse_Error_StackFrame>(InvokeResponse_Error_StackFrame{"a", -1, "f"}));
  traced.Error->StackTrace.push_back(
      std::make_unique<InvokeResponse_Error_StackFrame>(InvokeResponse_Error_StackFrame{"", 0, "g"}));
  traced.Error->ShouldExit = true;
  // 02 after the step to StackTrace is the number of frames. The second frame opens with step 3,
  // straight to Label, as its Path and Line are zero. 01 01 is the step to ShouldExit and true.
  EXPECT_EQ(ValueMessage(traced), HexOf("1C FF 84 02 01 01 6D 01 01 54 01 02 "
                                        "01 01 61 01 01 01 01 66 00 "
                                        "03 01 67 00 "
                                        "01 01 00 00"));
}

}  // namespace
}  // namespace fnrt::valuestream
