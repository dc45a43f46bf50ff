// The hand-built bytes of the peer tools against the worked examples of the
// stream, and the reply checker against good and bad replies.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "peer/annotator.h"
#include "peer/calls.h"
#include "peer/reply_checker.h"
#include "peer/wire.h"

namespace peer {
namespace {

// Bytes are split at white space alone, so a literal continued on the next line must end in a
// space. Without it "68" and "6F" would join into "686F", which the cast cuts down to 6F, and one
// byte would be lost without an error.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  std::istringstream in(hex);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

// The first Invoke reply of a fresh function on its first connection, Seq 1.
const char* const kFirstInvokeReply[] = {
    // Response definition
    "3A FF 81 03 01 01 08 52 65 73 70 6F 6E 73 65 01 FF 82 00 01 03 01 0D 53 65 72 76 69 63 65 4D 65 74 68 "
    "6F 64 "
    "01 0C 00 01 03 53 65 71 01 06 00 01 05 45 72 72 6F 72 01 0C 00 00 00",
    // header value: Function.Invoke, Seq 1
    "16 FF 82 01 0F 46 75 6E 63 74 69 6F 6E 2E 49 6E 76 6F 6B 65 01 01 00",
    // InvokeResponse definition
    "33 FF 83 03 01 01 0E 49 6E 76 6F 6B 65 52 65 73 70 6F 6E 73 65 01 FF 84 00 01 02 01 07 50 61 79 6C 6F "
    "61 64 "
    "01 0A 00 01 05 45 72 72 6F 72 01 FF 86 00 00 00",
    // InvokeResponse_Error definition
    "56 FF 85 03 01 01 14 49 6E 76 6F 6B 65 52 65 73 70 6F 6E 73 65 5F 45 72 72 6F 72 01 FF 86 00 01 04 01 "
    "07 4D "
    "65 73 73 61 67 65 01 0C 00 01 04 54 79 70 65 01 0C 00 01 0A 53 74 61 63 6B 54 72 61 63 65 01 FF 8A 00 "
    "01 0A "
    "53 68 6F 75 6C 64 45 78 69 74 01 02 00 00 00",
    // StackTrace list definition
    "3A FF 89 02 01 01 2B 5B 5D 2A 6D 65 73 73 61 67 65 73 2E 49 6E 76 6F 6B 65 52 65 73 70 6F 6E 73 65 5F "
    "45 72 "
    "72 6F 72 5F 53 74 61 63 6B 46 72 61 6D 65 01 FF 8A 00 01 FF 88 00 00",
    // stack frame definition, without a name
    "28 FF 87 03 01 02 FF 88 00 01 03 01 04 50 61 74 68 01 0C 00 01 04 4C 69 6E 65 01 04 00 01 05 4C 61 62 "
    "65 6C "
    "01 0C 00 00 00",
    // the reply value
    "12 FF 84 01 0D 22 48 65 6C 6C 6F 20 57 6F 72 6C 64 22 00",
};

// Joins the messages in the order they are sent: 59, 23, 52, 87, 59, 41 and 19 bytes, 340 in
// total. Tests that edit a byte by its offset depend on this layout.
Bytes FirstInvokeReply() {
  Bytes out;
  for (const char* message : kFirstInvokeReply) {
    const Bytes bytes = FromHex(message);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

// Holds just the header and the value, so a reader must have seen the definitions for the same
// `ids` earlier in the stream.
Bytes LaterInvokeReply(const ReplyTypeIds& ids, std::uint64_t seq) {
  Bytes out;
  AppendResponseHeader(out, ids, kInvokeMethod, seq);
  const Bytes value = HelloReplyValue(ids);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

TEST(PeerBytes, RepliesMatchTheFirstAndLaterInvokeReplies) {
  const ReplyTypeIds ids = ReplyTypeIds::InvokeFirst();
  // The order matters: each definition comes before the first value that uses its TypeId, and the
  // header stands between the definition of Response and those of InvokeResponse.
  Bytes built = ResponseDefinition(ids);
  AppendResponseHeader(built, ids, kInvokeMethod, 1);
  for (const Bytes& part : {InvokeResponseDefinitions(ids), HelloReplyValue(ids)}) {
    built.insert(built.end(), part.begin(), part.end());
  }
  ASSERT_EQ(built.size(), 340u);
  EXPECT_EQ(Hex(built), Hex(FirstInvokeReply()));
  // 23 bytes of header and 19 of value. The definitions, 298 bytes, are sent once.
  EXPECT_EQ(LaterInvokeReply(ids, 2).size(), 42u);
  // 59 characters are 20 bytes in hex, which ends the comparison just before the Seq field. The
  // count has grown from 16 to 17 because Seq 128 takes two bytes, FF 80, where Seq 1 takes one.
  EXPECT_EQ(Hex(LaterInvokeReply(ids, 128)).substr(0, 59),
            "17 FF 82 01 0F 46 75 6E 63 74 69 6F 6E 2E 49 6E 76 6F 6B 65");
}

TEST(PeerBytes, PingCallIsWhatAConformingPeerSends) {
  const PeerCalls calls{InvokeArguments{}};
  // Both calls must share this state: it is what tells the second call that the definitions have
  // already gone out.
  PeerStreamState state;
  Bytes first, second;
  calls.AppendPing(first, 1, state);
  calls.AppendPing(second, 2, state);
  EXPECT_EQ(
      Hex(first),
      "2F FF 81 03 01 01 07 52 65 71 75 65 73 74 01 FF 82 00 01 02 01 0D 53 65 72 76 69 63 65 4D 65 74 68 "
      "6F 64 01 0C 00 01 03 53 65 71 01 06 00 00 00 "
      "14 FF 82 01 0D 46 75 6E 63 74 69 6F 6E 2E 50 69 6E 67 01 01 00 "
      "17 FF 83 03 01 01 0B 50 69 6E 67 52 65 71 75 65 73 74 01 FF 84 00 00 00 "
      "03 FF 84 00");
  // Later calls carry no definitions.
  EXPECT_EQ(Hex(second), "14 FF 82 01 0D 46 75 6E 63 74 69 6F 6E 2E 50 69 6E 67 01 02 00 03 FF 84 00");
}

// An unsigned value up to 127 is one byte; a larger one is a negated byte count and then the
// bytes, high byte first, so 256 is FE 01 00. A signed value is first shifted left by one, with
// the low bit marking a negative whose bits are inverted: 65 becomes 130, FF 82, and -65 becomes
// 64 * 2 + 1 = 129, FF 81. The cases sit on both sides of the step from one byte to two.
TEST(PeerBytes, IntegersAsTheStreamWritesThem) {
  const struct {
    std::int64_t value;
    bool is_signed;
    const char* hex;
  } cases[] = {
      {0, false, "00"},    {127, false, "7F"},   {128, false, "FF 80"}, {256, false, "FE 01 00"},
      {-1, true, "01"},    {-65, true, "FF 81"}, {65, true, "FF 82"},   {-64, true, "7F"},
      {66, true, "FF 84"}, {1, true, "02"},
  };
  for (const auto& c : cases) {
    Bytes out;
    if (c.is_signed) {
      AppendInt(out, c.value);
    } else {
      AppendUint(out, static_cast<std::uint64_t>(c.value));
    }
    EXPECT_EQ(Hex(out), c.hex) << c.value;
    WireReader in(out);
    std::int64_t back = 0;
    std::uint64_t uback = 0;
    ASSERT_TRUE(c.is_signed ? in.ReadInt(back) : in.ReadUint(uback));
    EXPECT_EQ(c.is_signed ? back : static_cast<std::int64_t>(uback), c.value);
  }
}

// Feeds `stream` to a checker and returns what it found: the Seqs of the
// replies that passed, "<seq> wrong: <why>" for each reply refused, then
// "mismatch: <why>" if the stream itself was not as it must be.
std::string Check(const Bytes& stream, CallKind kind = CallKind::kInvoke, ReplyExpectation expectation = {}) {
  // One checker serves the whole stream, since later replies rely on the definitions it met in the
  // first.
  ReplyChecker checker(kind, std::move(expectation));
  std::string found;
  std::size_t begin = 0;
  for (;;) {
    std::size_t used = 0;
    std::uint64_t seq = 0;
    std::string why;
    const auto result = checker.Next(std::span(stream).subspan(begin), used, seq, why);
    begin += used;
    // Needing more is the normal end once every byte has been used; bytes left over mean the last
    // reply was cut short.
    if (result == ReplyChecker::Result::kNeedMore)
      return begin == stream.size() ? found : found + "incomplete";
    // A mismatch ends the loop, while a wrong reply is noted and the loop goes on with the reply
    // after it.
    if (result == ReplyChecker::Result::kMismatch) return found + "mismatch: " + why;
    found +=
        std::to_string(seq) + (result == ReplyChecker::Result::kWrongReply ? " wrong: " + why + "; " : " ");
  }
}

TEST(ReplyChecker, AcceptsConformingReplies) {
  Bytes stream = FirstInvokeReply();
  // 127 is the last Seq that fits in one byte and 128 the first that needs two. The gaps between
  // the numbers show that the checker does not ask for consecutive Seqs.
  for (std::uint64_t seq : {2, 127, 128, 300}) {
    const Bytes later = LaterInvokeReply(ReplyTypeIds::InvokeFirst(), seq);
    stream.insert(stream.end(), later.begin(), later.end());
  }
  EXPECT_EQ(Check(stream), "1 2 127 128 300 ");

  // TypeIds moved up by a Ping that came first in the process.
  const ReplyTypeIds ids = ReplyTypeIds::PingFirst();
  Bytes moved = ResponseDefinition(ids);
  AppendResponseHeader(moved, ids, kInvokeMethod, 5);
  for (const Bytes& part : {InvokeResponseDefinitions(ids), HelloReplyValue(ids)}) {
    moved.insert(moved.end(), part.begin(), part.end());
  }
  EXPECT_EQ(Check(moved), "5 ");
}

// A later Invoke reply (header and value) whose InvokeResponse record holds
// `fields`.
Bytes LaterReplyWith(std::uint64_t seq, const Bytes& fields) {
  const ReplyTypeIds ids = ReplyTypeIds::InvokeFirst();
  Bytes out;
  AppendResponseHeader(out, ids, kInvokeMethod, seq);
  Bytes body;
  // The TypeId goes in front of the record as a signed integer, so 66 is written FF 84. `fields`
  // must bring its own closing 00, as nothing is added after it.
  AppendInt(body, ids.invoke_response);
  body.insert(body.end(), fields.begin(), fields.end());
  AppendMessage(out, body);
  return out;
}

TEST(ReplyChecker, HoldsEachReplyToTheCheckAsked) {
  // Seq 1 the greeting, 2 another payload, 3 an error record, 4 the
  // greeting again, 5 no payload at all.
  Bytes stream = FirstInvokeReply();
  Bytes other;
  RecordWriter payload(other);
  // Gives 01 07, the seven bytes of "other" with its quotes, then 00. The checker quotes these
  // same bytes when it reports a difference.
  payload.Field(0);
  AppendCounted(other, "\"other\"");
  payload.End();
  Bytes error;
  RecordWriter response(error);
  response.Field(1);
  // The inner record is written to the same buffer as the outer one, so it must be ended first;
  // each End closes its own level.
  RecordWriter record(error);
  record.Field(0);
  AppendCounted(error, "boom");
  record.Field(1);
  AppendCounted(error, "Crash");
  record.End();
  response.End();
  // Bytes{0} for Seq 5 is a single zero byte, not an empty buffer: a record that closes without
  // any field.
  for (const Bytes& part : {LaterReplyWith(2, other), LaterReplyWith(3, error),
                            LaterInvokeReply(ReplyTypeIds::InvokeFirst(), 4), LaterReplyWith(5, Bytes{0})}) {
    stream.insert(stream.end(), part.begin(), part.end());
  }
  using Kind = ReplyExpectation::Kind;
  const std::string differs = "wrong: reply differs: ";
  const std::string record_wrong = R"(3 wrong: error record: "Crash" "boom"; )";
  // Declared outside the call because the kSame check below is handed a pointer to it. There Seq 1
  // passes and Seq 4 passes for being equal to it.
  FirstReply first;
  EXPECT_EQ(Check(stream),
            "1 2 " + differs + "01 07 22 6F 74 68 65 72 22 00; " + record_wrong + "4 5 " + differs + "00; ");
  EXPECT_EQ(Check(stream, CallKind::kInvoke, {Kind::kText, "\"other\"", nullptr}),
            "1 " + differs + "01 0D 22 48 65 6C 6C 6F 20 57 6F 72 6C 64 22 00; 2 " + record_wrong + "4 " +
                differs + "01 0D 22 48 65 6C 6C 6F 20 57 6F 72 6C 64 22 00; 5 " + differs + "00; ");
  // An empty text is a reply without a payload: only Seq 5 passes.
  const std::string empty = Check(stream, CallKind::kInvoke, {Kind::kText, "", nullptr});
  EXPECT_EQ(empty.substr(0, 8), "1 wrong:") << empty;
  // The "; " before the 5 closes a refusal, which shows that Seq 4 was refused and Seq 5 was not.
  EXPECT_TRUE(empty.ends_with("; 5 ")) << empty;
  EXPECT_EQ(Check(stream, CallKind::kInvoke, {Kind::kSame, "", &first}),
            "1 2 " + differs + "01 07 22 6F 74 68 65 72 22 00; " + record_wrong + "4 5 " + differs + "00; ");
  // kOk accepts any of these payloads, even a missing one, and refuses only the error record.
  EXPECT_EQ(Check(stream, CallKind::kInvoke, {Kind::kOk, "", nullptr}), "1 2 " + record_wrong + "4 5 ");
}

TEST(ReplyChecker, EveryCutOfAReplyNeedsMoreUntilItIsWhole) {
  const Bytes whole = FirstInvokeReply();
  // Some cuts, such as 59 and 82, fall exactly between two messages. What came before is then
  // whole, yet there is still no reply to report.
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    // A new checker for each cut, so that nothing learned from a shorter part can affect the
    // result.
    ReplyChecker checker(CallKind::kInvoke);
    std::size_t used = 0;
    std::uint64_t seq = 0;
    std::string why;
    ASSERT_EQ(checker.Next(part, used, seq, why), ReplyChecker::Result::kNeedMore) << cut << " " << why;
  }
}

TEST(ReplyChecker, RefusesWhatAConformingFunctionDoesNotSend) {
  // Each edit replaces one byte in a fresh copy and leaves the message counts alone, so the
  // messages still divide as before. Offset 337 is the "d" of "World", 45 the type of Seq (06 is
  // TypeId 3, 04 is TypeId 2), and 300 lies in the frame definition, which covers 280 to 320.
  const auto edited = [](std::size_t at, std::uint8_t value) {
    Bytes stream = FirstInvokeReply();
    stream[at] = value;
    return stream;
  };
  Bytes error_reply = ResponseDefinition(ReplyTypeIds::InvokeFirst());
  {
    Bytes body;
    AppendInt(body, 65);
    RecordWriter header(body);
    header.Field(0);
    AppendCounted(body, kInvokeMethod);
    // Field 1, the Seq, is skipped. No value follows this header, so the checker has to refuse the
    // stream on the header alone.
    header.Field(2);
    AppendCounted(body, "rpc: broken");
    header.End();
    AppendMessage(error_reply, body);
  }
  const struct {
    const char* name;
    Bytes stream;
    std::string expected;
  } cases[] = {
      {"payload changed", edited(337, 'w'), "1 wrong: reply differs"},
      {"Seq defined as int", edited(45, 0x04), "mismatch: definition of Response differs"},
      {"frame definition changed", edited(300, 'X'), "mismatch: definitions of InvokeResponse differ"},
      {"error text in the header", error_reply, "mismatch: error reply: rpc: broken"},
      {"value before any definition", LaterInvokeReply(ReplyTypeIds::InvokeFirst(), 1),
       "mismatch: reply header of TypeId 65 before its definition"},
  };
  for (const auto& c : cases) {
    // Compares only the beginning, as the checker may add details after it.
    EXPECT_EQ(Check(c.stream).substr(0, c.expected.size()), c.expected) << c.name;
  }
  // A Ping reply where an Invoke reply is due, and the other way round.
  Bytes ping = ResponseDefinition(ReplyTypeIds::PingFirst());
  AppendResponseHeader(ping, ReplyTypeIds::PingFirst(), kPingMethod, 1);
  for (const Bytes& part :
       {PingResponseDefinition(ReplyTypeIds::PingFirst()), PingReplyValue(ReplyTypeIds::PingFirst())}) {
    ping.insert(ping.end(), part.begin(), part.end());
  }
  // Shows that the Ping stream is good in itself, so the refusal on the next line comes from the
  // kind of call alone.
  EXPECT_EQ(Check(ping, CallKind::kPing), "1 ");
  EXPECT_EQ(Check(ping).substr(0, 30), "mismatch: reply header names \"");
  EXPECT_EQ(Check(FirstInvokeReply(), CallKind::kPing).substr(0, 30), "mismatch: reply header names \"");
}

// The annotator reads what a broken or hostile function sends without
// running past its input or its stack.
TEST(StreamAnnotator, ReportsMalformedStreamsAndKeepsGoing) {
  Bytes stream;
  // The type's only field is of the type itself, which lets a value nest without limit.
  AppendMessage(stream, StructDefinitionBody(70, "Loop", {{"Next", 70}}));
  Bytes deep;
  AppendInt(deep, 70);
  // Each 01 steps to the field Next and so opens one more record: 1000 levels from 1000 bytes,
  // none of them closed.
  for (int i = 0; i < 1000; ++i) deep.push_back(0x01);
  AppendMessage(stream, deep);
  Bytes undefined;
  AppendInt(undefined, 99);
  undefined.push_back(0x01);
  AppendMessage(stream, undefined);
  Bytes short_string;
  AppendInt(short_string, 6);
  // The 00 stands before a value that is not a struct; then a length of 5 is announced with only
  // two bytes behind it.
  short_string.insert(short_string.end(), {0x00, 0x05, 'a', 'b'});
  AppendMessage(stream, short_string);
  // Must stay last: the count promises five bytes and one follows, so anything appended later
  // would be taken as the rest of this message.
  stream.insert(stream.end(), {0x05, 0xFF});  // a message cut short

  StreamAnnotator annotator("received");
  std::string text;
  for (const std::string& line : annotator.Feed(stream)) text += line + "\n";
  // Only the end of the input tells a message cut short from one still arriving, so the text of
  // Finish is searched along with that of Feed.
  for (const std::string& line : annotator.Finish()) text += line + "\n";
  for (const char* expected :
       {"definition of TypeId 70, StructDef \"Loop\" with 1 fields", "malformed: nested too deeply",
        "value of undefined", "malformed: TypeId 99 is not defined", "value of string",
        "malformed: bad string length", "received: incomplete message: 05 FF"}) {
    // Looks for each text anywhere in the output, so the order of the lines is not checked.
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
}

}  // namespace
}  // namespace peer
