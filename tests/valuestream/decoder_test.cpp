/*
 * Feeds byte streams, written out in hex or built by the fixtures, to a StreamDecoder and checks
 * the values, the exact error texts and where the stream stands afterwards. Most tests join
 * definition messages and value messages and hand them to a Decoding, which gives one decoder its
 * own source and registries. The decoder remembers definitions by TypeId, so the order of messages
 * matters: a value can be read only once the types it uses have arrived, and a TypeId may be
 * defined once. One table holds streams that must fail, another unusual ones that must be
 * accepted. The remaining tests cover kept field contents, shared payload storage, late
 * definitions and values that are not records.
 */
#include "fnrt/valuestream/decoder.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <complex>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fnrt/invocation/messages.h"
#include "fnrt/rpc/call_headers.h"
#include "valuestream/stream_fixtures.h"

namespace fnrt::valuestream {
namespace {

using namespace valuestream::testing;

// The peer's first call on a connection: the Request definition (TypeId 65),
// a header for Function.Ping with Seq 1, the PingRequest definition (66) and
// the empty argument.
const Wire kRequestDef =
    Hex("2F FF 81 03 01 01 07 52 65 71 75 65 73 74 01 FF 82 00 01 02"
        "   01 0D 53 65 72 76 69 63 65 4D 65 74 68 6F 64 01 0C 00"
        "   01 03 53 65 71 01 06 00 00 00");
// Hex 14 counts the 20 bytes that follow. FF announces one more byte, 82, which is 130, the TypeId
// 65 doubled. Each field starts with its distance from the previous field number, counted from -1:
// 01 reaches field 0, a string of 0D (13) bytes, and the next 01 reaches field 1, whose value is
// 1. The last 00 ends the record.
const Wire kPingHeader = Hex("14 FF 82 01 0D 46 75 6E 63 74 69 6F 6E 2E 50 69 6E 67 01 01 00");
// A definition carries the negated TypeId. Signed numbers keep a flag in the lowest bit: 83 is
// 131, which is odd, so its upper bits, 65, are complemented to -66.
const Wire kPingRequestDef = Hex("17 FF 83 03 01 01 0B 50 69 6E 67 52 65 71 75 65 73 74 01 FF 84 00 00 00");
// 84 is 132, so TypeId 66, and the 00 ends the record at once because it has no fields.
const Wire kPingArgument = Hex("03 FF 84 00");
// The body of kPingHeader after its TypeId.
const Wire kPingHeaderFields = Hex("01 0D 46 75 6E 63 74 69 6F 6E 2E 50 69 6E 67 01 01 00");

// The position in this list is the field number on the wire: ServiceMethod is 0, a string (type
// 6), and Seq is 1, an unsigned integer (type 3).
const std::vector<std::pair<std::string, TypeId>> kRequestFields = {{"ServiceMethod", 6}, {"Seq", 3}};

// Owns everything a decoder refers to. Members are initialized in the order of declaration, so
// decoder must stay last, after the registries and the source passed to it. The default chunk sets
// no limit on a single read; a smaller one forces the decoder to put messages together from
// pieces.
struct Decoding {
  explicit Decoding(Wire bytes, std::size_t chunk = SIZE_MAX)
      : source(std::move(bytes), chunk), decoder(source, types, names) {}
  TypeRegistry types;
  NameRegistry names;
  MemorySource source;
  StreamDecoder decoder;
};

// ReadValue takes in the definition messages ahead of a value by itself, so the caller reads only
// header, argument, header, argument. The second pair decodes with the definitions remembered from
// the first.
TEST(StreamDecoder, WorkedExampleReadsHeaderThenPingArgument) {
  Decoding d(Cat({kRequestDef, kPingHeader, kPingRequestDef, kPingArgument, kPingHeader, kPingArgument}));
  for (int call = 0; call < 2; ++call) {  // the second call carries only value messages
    rpc::Request header;
    ASSERT_FALSE(d.decoder.ReadValue(header)) << call;
    EXPECT_EQ(header.ServiceMethod, "Function.Ping");
    EXPECT_EQ(header.Seq, 1u);
    messages::PingRequest argument;
    ASSERT_FALSE(d.decoder.ReadValue(argument)) << call;
  }
  rpc::Request header;
  EXPECT_TRUE(d.decoder.ReadValue(header).Is(base::ErrorCode::kEndOfStream));
}

// Ties the builder to the bytes written out by hand above, since the tables below build most of
// their definitions with it.
TEST(StreamFixtures, DefinitionBuilderWritesTheWorkedExampleBytes) {
  EXPECT_EQ(StructDefMessage(65, "Request", kRequestFields), kRequestDef);
  EXPECT_EQ(StructDefMessage(66, "PingRequest", {}), kPingRequestDef);
}

// A local record with kinds the call records do not have.
struct Wide {
  std::int8_t Small = 0;
  std::vector<std::int16_t> Shorts;
  std::array<std::int32_t, 2> Pair{};
  std::map<std::int8_t, std::string> Names;
  std::vector<std::uint64_t> Big;
};

FN_RECORD_DESCRIPTION(Wide, "Wide", "test", Field{"Small", &T::Small}, Field{"Shorts", &T::Shorts},
                      Field{"Pair", &T::Pair}, Field{"Names", &T::Names}, Field{"Big", &T::Big})

enum class Call { kRequest, kInvoke, kWide, kDiscard };
// What the same decoder must do after the failure: read the good header placed behind the bad
// stream, or report the end because the stream was cut off.
enum class Then { kNextValueReads, kEnd };

// One failing stream. The text is compared whole, so a change of wording in the decoder shows up
// here.
struct BadStream {
  const char* label;
  Wire stream;
  Call call;
  std::string text;
  Then then = Then::kNextValueReads;
};

// Picks the type that the stream is decoded into, which decides the checks and texts it meets. The
// record read is dropped, as only the error matters. Every enumerator returns inside the switch,
// so the last line is reached only by a value outside the enum.
Error RunCall(StreamDecoder& decoder, Call call) {
  switch (call) {
    case Call::kRequest: {
      rpc::Request r;
      return decoder.ReadValue(r);
    }
    case Call::kInvoke: {
      messages::InvokeRequest r;
      return decoder.ReadValue(r);
    }
    case Call::kWide: {
      Wide r;
      return decoder.ReadValue(r);
    }
    case Call::kDiscard:
      return decoder.DiscardValue();
  }
  return Error();
}

// A Request definition under 65 with one extra field after the two usual ones.
Wire RequestWith(std::string name, TypeId id) {
  // The added field gets number 2, so values in the tables reach it with a first distance of 03,
  // from -1 to 2. rpc::Request has no such field, which sends the decoder down its skipping path.
  auto fields = kRequestFields;
  fields.emplace_back(std::move(name), id);
  return StructDefMessage(65, "Request", fields);
}

// The single field has number 0, reached with 01. For Small the value FE 01 90 is 400, halved to
// 200, which is past the 127 of an int8. For Big the count FC 08 00 00 01 is 134217729; at 8 bytes
// each that is 1073741832 bytes, and it is refused for its size although the message holds just
// one more byte.
Wire WideWith(std::string name, TypeId id) { return StructDefMessage(65, "Wide", {{std::move(name), id}}); }

// The same message with one more byte at the end of its body.
Wire WithTrailingByte(const Wire& message) {
  // Drops the old count byte; Message puts a new one in front. For kRequestDef the count grows
  // from 47 to 48, so the extra byte lies inside the message and not between two messages.
  Wire body(message.begin() + 1, message.end());  // single-byte counts only
  body.push_back(0x00);
  return Message(body);
}

// Asks a fresh registry how a TypeId is printed, so that the expected texts follow the registry's
// own names. An id it does not know gives the same <nil> the decoder prints.
std::string PredefinedName(TypeId id) {
  TypeRegistry types;
  return types.PrintedNameOf(id).value_or("<nil>");
}

// Each message carries its count, so an error in a body must not stop the decoder from finding the
// next message. A refused count uses up just its own bytes: after FC 40 00 00 00, which is 2^30,
// the next byte starts a new message. The failures that end the stream are those where it is empty
// or cut short.
TEST(StreamDecoder, MalformedStreamsFailWithTheirTextAndLeaveTheStreamReadable) {
  // A byte from 80 up gives the number of following bytes, negated: FE means 2, F7 means 9, F0
  // means 16 and 80 means 128, and more than 8 is out of range. The order of checks shows in the
  // texts: a TypeId defined twice is reported as a duplicate only when nothing follows it in the
  // message, otherwise as extra data. A value that is not a record needs a 00 after its TypeId,
  // hence the failure of the discarded string that starts with 01.
  const std::vector<BadStream> cases = {
      {"nothing at all", {}, Call::kRequest, "EOF", Then::kEnd},
      {"zero-length message", Cat({Hex("00")}), Call::kRequest, "EOF"},
      {"ends inside a count", Hex("FE 01"), Call::kRequest, "unexpected EOF", Then::kEnd},
      {"ends inside a message", Hex("05 FF 81 03"), Call::kRequest, "unexpected EOF", Then::kEnd},
      {"count of 2^30", Hex("FC 40 00 00 00"), Call::kRequest, "invalid message length"},
      {"count length byte 80", Hex("80"), Call::kRequest, "stream: encoded unsigned integer out of range"},
      {"count length byte F7", Hex("F7"), Call::kRequest, "stream: encoded unsigned integer out of range"},
      {"TypeId length byte 80", Cat({kRequestDef, Hex("02 80 00")}), Call::kRequest,
       "stream: encoded unsigned integer out of range"},
      {"TypeId past its message", Cat({kRequestDef, Hex("01 FF")}), Call::kRequest, "unexpected EOF"},
      {"uint past its message", Cat({kRequestDef, Hex("05 FF 82 02 FE 01")}), Call::kRequest,
       "stream: invalid uint data length 2: exceeds input size 1"},
      {"uint length byte F0", Cat({kRequestDef, Hex("04 FF 82 02 F0")}), Call::kRequest,
       "stream: encoded unsigned integer out of range"},
      {"value ends before a field value", Cat({kRequestDef, Hex("03 FF 82 02")}), Call::kRequest, "EOF"},
      {"repeated definition", Cat({kRequestDef, kRequestDef}), Call::kRequest, "extra data in buffer"},
      {"repeated TypeId alone", Cat({kRequestDef, Hex("02 FF 81")}), Call::kRequest,
       "stream: duplicate type received"},
      {"TypeId 63 alone", Hex("01 7D"), Call::kRequest, "stream: duplicate type received"},
      {"definition of TypeId 63", StructDefMessage(63, "Request", kRequestFields), Call::kRequest,
       "extra data in buffer"},
      {"byte after a good definition", WithTrailingByte(kRequestDef), Call::kRequest, "extra data in buffer"},
      {"undefined value TypeId", ValueMessage(70, Hex("00")), Call::kRequest,
       "stream: unknown type id or corrupted data"},
      {"string TypeId for a record", ValueMessage(6, Hex("00 00")), Call::kRequest,
       "stream: type mismatch in decoder: want struct type rpc.Request; got non-struct"},
      {"list definition for a record", Cat({SliceDefMessage(66, 2), ValueMessage(66, Hex("00"))}),
       Call::kRequest, "stream: type mismatch in decoder: want struct type rpc.Request; got non-struct"},
      {"empty wire field name", Cat({RequestWith("", 6), ValueMessage(65, Hex("00"))}), Call::kRequest,
       "stream: empty name for remote field of type Request"},
      {"signed Seq",
       Cat({StructDefMessage(65, "Request", {{"ServiceMethod", 6}, {"Seq", 2}}),
            ValueMessage(65, Hex("00"))}),
       Call::kRequest, "stream: wrong type (uint64) for received field Request.Seq"},
      {"no field matches",
       Cat({StructDefMessage(65, "Request", {{"servicemethod", 6}}), ValueMessage(65, Hex("00"))}),
       Call::kRequest, "stream: type mismatch: no fields matched compiling decoder for Request"},
      {"unmatched field of undefined type", Cat({RequestWith("Trace", 70), ValueMessage(65, Hex("00"))}),
       Call::kRequest, "stream: bad data: undefined type <nil>"},
      {"unmatched field of a layout type", Cat({RequestWith("Trace", 16), ValueMessage(65, Hex("00"))}),
       Call::kRequest, "stream: bad data: undefined type " + PredefinedName(16)},
      {"unmatched field of a kindless type",
       Cat({Message(Hex("FF 83 00")), RequestWith("Trace", 66), ValueMessage(65, Hex("00"))}), Call::kRequest,
       "stream: bad data: ignore can't handle type <nil>"},
      {"negative delta", Cat({kRequestDef, ValueMessage(65, Hex("F8 80 00 00 00 00 00 00 00"))}),
       Call::kRequest, "stream: decode: corrupted data: negative delta"},
      {"negative delta in a skipped record",
       Cat({StructDefMessage(66, "Inner", {{"X", 2}}), RequestWith("Inner", 66),
            ValueMessage(65, Hex("03 F8 80 00 00 00 00 00 00 00"))}),
       Call::kRequest, "stream: ignore decode: corrupted data: negative delta"},
      {"field number 2 of 2", Cat({kRequestDef, ValueMessage(65, Hex("03 00"))}), Call::kRequest,
       "stream: bad data: field numbers out of bounds"},
      {"field number 1 of a skipped 1-field record",
       Cat({StructDefMessage(66, "Inner", {{"X", 2}}), RequestWith("Inner", 66),
            ValueMessage(65, Hex("03 02 00"))}),
       Call::kRequest, "stream: bad data: field numbers out of bounds"},
      {"string count past the message", Cat({kRequestDef, ValueMessage(65, Hex("01 10 41 42"))}),
       Call::kRequest, "stream: bad string slice length: 0"},
      {"byte count past the message",
       Cat({StructDefMessage(65, "InvokeRequest", {{"Payload", 5}}), ValueMessage(65, Hex("01 05 01"))}),
       Call::kInvoke, "stream: bad []uint8 slice length: 0"},
      {"string count one past the message", Cat({kRequestDef, ValueMessage(65, Hex("01 03 41 42"))}),
       Call::kRequest, "stream: bad string slice length: 0"},
      {"byte count one past the message",
       Cat({StructDefMessage(65, "InvokeRequest", {{"Payload", 5}}), ValueMessage(65, Hex("01 02 01"))}),
       Call::kInvoke, "stream: bad []uint8 slice length: 0"},
      {"skipped string count one past the message",
       Cat({RequestWith("Trace", 6), ValueMessage(65, Hex("03 02 41"))}), Call::kRequest,
       "stream: slice length too large"},
      {"skipped string count past the message",
       Cat({RequestWith("Trace", 6), ValueMessage(65, Hex("03 10 41"))}), Call::kRequest,
       "stream: slice length too large"},
      {"skipped list shorter than its count",
       Cat({SliceDefMessage(66, 2), RequestWith("List", 66), ValueMessage(65, Hex("03 05 02"))}),
       Call::kRequest, "stream: decoding array or slice: length exceeds input size (5 elements)"},
      {"skipped array of the wrong length",
       Cat({ArrayDefMessage(66, 2, 2), RequestWith("Pair", 66), ValueMessage(65, Hex("03 03 02 02 02"))}),
       Call::kRequest, "stream: length mismatch in ignoreArray"},
      {"skipped interface name past the message",
       Cat({RequestWith("Any", 8), ValueMessage(65, Hex("03 20 41"))}), Call::kRequest,
       "stream: bad interface encoding: name too large for buffer"},
      {"skipped interface data past the message",
       Cat({RequestWith("Any", 8), ValueMessage(65, Hex("03 05 69 6E 74 33 32 04 10 41"))}), Call::kRequest,
       "stream: bad interface encoding: data length too large for buffer"},
      {"skipped self-encoded data past the message",
       Cat({SelfEncodedDefMessage(66, 4), RequestWith("Blob", 66), ValueMessage(65, Hex("03 10 41"))}),
       Call::kRequest, "stream: encoder: length too large for buffer"},
      {"skipped marshaled data past the message",
       Cat({SelfEncodedDefMessage(66, 5), RequestWith("Blob", 66), ValueMessage(65, Hex("03 10 41"))}),
       Call::kRequest, "stream: binary marshaler: length too large for buffer"},
      {"discarded string without its leading 0", ValueMessage(6, Hex("01 03 61 62 63")), Call::kDiscard,
       "stream: decode: corrupted data: non-zero delta for singleton"},
      {"discarded value of a layout type", ValueMessage(16, Hex("00")), Call::kDiscard,
       "stream: bad data: undefined type " + PredefinedName(16)},
      {"discarded value of an undefined type", ValueMessage(70, Hex("00")), Call::kDiscard,
       "stream: bad data: undefined type <nil>"},
      {"int8 field out of range", Cat({WideWith("Small", 2), ValueMessage(65, Hex("01 FE 01 90"))}),
       Call::kWide, "value for \"Small\" out of range"},
      {"int16 list element out of range",
       Cat({SliceDefMessage(66, 2), WideWith("Shorts", 66), ValueMessage(65, Hex("01 01 FD 01 38 80"))}),
       Call::kWide, "value for \"element of Shorts\" out of range"},
      {"int8 map key out of range",
       Cat({MapDefMessage(66, 2, 6), WideWith("Names", 66), ValueMessage(65, Hex("01 01 FE 01 90 01 41"))}),
       Call::kWide, "value for \"key of Names\" out of range"},
      {"array count unlike its length",
       Cat({ArrayDefMessage(66, 2, 2), WideWith("Pair", 66), ValueMessage(65, Hex("01 03 02 02 02"))}),
       Call::kWide, "stream: length mismatch in decodeArray"},
      {"list too big for memory",
       Cat({SliceDefMessage(66, 3), WideWith("Big", 66), ValueMessage(65, Hex("01 FC 08 00 00 01 00"))}),
       Call::kWide, "stream: uint64 slice too big: 134217729 elements of 8 bytes"},
      {"list shorter than its count",
       Cat({SliceDefMessage(66, 2), WideWith("Shorts", 66), ValueMessage(65, Hex("01 05 02"))}), Call::kWide,
       "stream: decoding array or slice: length exceeds input size (5 elements)"},
      {"list definition for an array field",
       Cat({SliceDefMessage(66, 2), WideWith("Pair", 66), ValueMessage(65, Hex("00"))}), Call::kWide,
       "stream: wrong type ([2]int32) for received field Wide.Pair"},
      {"skipped lists nested 150 deep",
       Cat({SliceDefMessage(66, 66), RequestWith("Deep", 66),
            ValueMessage(65, Cat({Hex("03"), Wire(150, 0x01)}))}),
       Call::kRequest, "stream: value nests more than 100 levels deep"},
  };
  // After each failure a good header, under a TypeId no case defines.
  const Wire next =
      Cat({StructDefMessage(90, "Request", kRequestFields), ValueMessage(90, kPingHeaderFields)});
  for (const BadStream& c : cases) {
    SCOPED_TRACE(c.label);
    // A cut stream gets nothing appended, since the good header's bytes would be taken for the
    // missing part: 05 FF 81 03 promises five bytes and gives three, so two would come from the
    // next message.
    Decoding d(c.then == Then::kEnd ? c.stream : Cat({c.stream, next}));
    const Error error = RunCall(d.decoder, c.call);
    ASSERT_TRUE(error);
    EXPECT_EQ(error.message(), c.text);
    rpc::Request header;
    // Uses the decoder that has just failed, not a new one, to show that the error left no harm in
    // its position or its types.
    const Error after = d.decoder.ReadValue(header);
    if (c.then == Then::kEnd) {
      // Once a cut has been reported, the next read gives the plain end of the stream and not the
      // unexpected end again.
      EXPECT_TRUE(after.Is(base::ErrorCode::kEndOfStream)) << after.message();
    } else {
      ASSERT_FALSE(after) << after.message();
      EXPECT_EQ(header.ServiceMethod, "Function.Ping");
      EXPECT_EQ(header.Seq, 1u);
    }
  }
}

// A connection closed between messages and one cut inside a message must be told apart by code. No
// bytes at all is the first; 05 FF, one byte of five, is the second.
TEST(StreamDecoder, EndOfStreamValuesAreTheFixedOnes) {
  Decoding empty({});
  rpc::Request r;
  EXPECT_TRUE(empty.decoder.ReadValue(r).Is(base::ErrorCode::kEndOfStream));
  Decoding cut(Hex("05 FF"));
  EXPECT_TRUE(cut.decoder.DiscardValue().Is(base::ErrorCode::kUnexpectedEnd));
}

// Reads one Request from the header definition plus `value` (a value message
// of TypeId 65).
Error ReadRequest(const Wire& definition, const Wire& value, rpc::Request& out) {
  // A new decoder for every call, so definitions never carry over and TypeId 65 can be defined
  // afresh. What out already holds goes into the read unchanged.
  Decoding d(Cat({definition, value}));
  return d.decoder.ReadValue(out);
}

TEST(StreamDecoder, AcceptsEveryEncodingAConformingPeerMayUse) {
  struct Case {
    const char* label;
    Wire definition;
    Wire value;
    std::string method;
    std::uint64_t seq;
  };
  // Numbers need not be in their shortest form: FE 00 05 is 5, and eight length bytes may hold the
  // count 20. The end of the message closes a record as well as a final 00 does, and bytes after
  // that 00 are ignored. When two wire fields share a name, both are stored in turn and the later
  // one wins: 01 07 01 09 leaves 9.
  const std::vector<Case> cases = {
      {"count with eight length bytes", kRequestDef,
       Hex("F8 00 00 00 00 00 00 00 14 FF 82 01 0D 46 75 6E 63 74 69 6F 6E 2E 50 69 6E 67 01 01 00"),
       "Function.Ping", 1},
      {"uint with a leading zero byte", kRequestDef, ValueMessage(65, Hex("02 FE 00 05 00")), "", 5},
      {"string count equal to the rest", kRequestDef, ValueMessage(65, Hex("01 02 41 42")), "AB", 0},
      {"record without its final 0", kRequestDef, ValueMessage(65, Hex("01 01 41 01 07")), "A", 7},
      {"bytes after the final 0", kRequestDef, ValueMessage(65, Hex("02 07 00 01 01 41")), "", 7},
      {"wire fields in another order", StructDefMessage(65, "Request", {{"Seq", 3}, {"ServiceMethod", 6}}),
       ValueMessage(65, Hex("01 07 01 01 41 00")), "A", 7},
      {"an extra wire field", RequestWith("Trace", 6), ValueMessage(65, Hex("01 01 41 01 07 01 02 54 54 00")),
       "A", 7},
      {"a field named twice", StructDefMessage(65, "Request", {{"Seq", 3}, {"Seq", 3}}),
       ValueMessage(65, Hex("01 07 01 09 00")), "", 9},
      {"field list sent as empty",
       Message(Hex("FF 81 03 01 01 07 52 65 71 75 65 73 74 01 FF 82 00 01 00 00 00")),
       ValueMessage(65, Hex("00")), "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts from defaults, so the empty method and the zero Seq in the table stand for fields
    // that the value did not set.
    rpc::Request r;
    ASSERT_FALSE(ReadRequest(c.definition, c.value, r));
    EXPECT_EQ(r.ServiceMethod, c.method);
    EXPECT_EQ(r.Seq, c.seq);
  }
}

TEST(StreamDecoder, FieldsTheValueLeavesOutKeepTheirContents) {
  rpc::Request r;
  r.ServiceMethod = "kept";
  r.Seq = 42;
  // A definition without fields is accepted for any record, and its name, Other, need not match.
  // This differs from a definition that has fields of which none match, which fails in the table
  // above.
  ASSERT_FALSE(ReadRequest(StructDefMessage(65, "Other", {}), ValueMessage(65, Hex("00")), r));
  EXPECT_EQ(r.ServiceMethod, "kept");
  EXPECT_EQ(r.Seq, 42u);
  // 02 steps from -1 straight to field 1, so ServiceMethod is passed over and only Seq is set, to
  // 5.
  ASSERT_FALSE(ReadRequest(kRequestDef, ValueMessage(65, Hex("02 05 00")), r));
  EXPECT_EQ(r.ServiceMethod, "kept");
  EXPECT_EQ(r.Seq, 5u);
}

TEST(StreamDecoder, InvokeRequestWithNestedDeadline) {
  // A nested record counts its own fields from -1 again and has its own final 00. In 01 04 01 06
  // 00 the signed numbers are doubled, so 04 is 2 and 06 is 3. Back in the outer record, 02 steps
  // from field 2 to field 4, past ClientContext, which therefore stays empty. Extra has no member
  // in InvokeRequest and is skipped by its definition.
  const Wire stream = Cat({
      StructDefMessage(66, "InvokeRequest_Timestamp", {{"Seconds", 2}, {"Nanos", 2}}),
      StructDefMessage(
          65, "InvokeRequest",
          {{"Payload", 5}, {"RequestId", 6}, {"Deadline", 66}, {"ClientContext", 5}, {"Extra", 66}}),
      ValueMessage(65, Hex("01 02 7B 7D"        // Payload {}
                           "01 02 69 64"        // RequestId "id"
                           "01 01 04 01 06 00"  // Deadline {Seconds 2, Nanos 3}
                           "02 01 0A 00"        // Extra (after ClientContext) skipped
                           "00")),
  });
  Decoding d(stream);
  messages::InvokeRequest r;
  const Error error = d.decoder.ReadValue(r);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(r.Payload, (messages::Bytes{'{', '}'}));
  EXPECT_EQ(r.RequestId, "id");
  EXPECT_EQ(r.Deadline.Seconds, 2);
  EXPECT_EQ(r.Deadline.Nanos, 3);
  EXPECT_TRUE(r.ClientContext.empty());
}

// A received payload is a view of the message storage: one still held when
// the next message is read keeps its bytes (the next goes elsewhere), and
// storage no one holds any more is written again rather than taken afresh.
TEST(StreamDecoder, HeldPayloadOutlivesTheNextMessageAndFreedStorageIsReused) {
  // Bytes at the same index differ between any two of the seeds 1 to 4, so a payload overwritten
  // by a later message cannot still compare equal.
  const auto payload = [](std::size_t size, std::uint8_t seed) {
    Wire bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
  };
  const std::size_t size = 200 * 1024;  // past the first read, so grown storage
  std::vector<Wire> parts = {StructDefMessage(65, "InvokeRequest", {{"Payload", 5}})};
  for (std::uint8_t seed = 1; seed <= 4; ++seed) {
    parts.push_back(ValueMessage(65, Cat({Hex("01"), Uint(size), payload(size, seed), Hex("00")})));
  }
  Wire stream;
  for (const Wire& part : parts) stream.insert(stream.end(), part.begin(), part.end());
  // In pieces of at most 4096 bytes, each payload of 204800 bytes takes 50 reads or more.
  Decoding d(stream, 4096);

  // Held by pointer so that reset() below can end its hold on the storage while the test goes on.
  auto first = std::make_unique<messages::InvokeRequest>();
  ASSERT_FALSE(d.decoder.ReadValue(*first));
  messages::InvokeRequest second;
  ASSERT_FALSE(d.decoder.ReadValue(second));
  EXPECT_TRUE(first->Payload == payload(size, 1));
  EXPECT_TRUE(second.Payload == payload(size, 2));
  EXPECT_NE(first->Payload.data(), second.Payload.data());
  first.reset();

  // The address is taken before the payload is dropped. Assigning an empty request then ends the
  // last hold on that storage, without which the third message would have to go elsewhere.
  const std::uint8_t* const second_at = second.Payload.data();
  second = messages::InvokeRequest();
  messages::InvokeRequest third;
  ASSERT_FALSE(d.decoder.ReadValue(third));
  EXPECT_TRUE(third.Payload == payload(size, 3));
  EXPECT_EQ(third.Payload.data(), second_at);

  // Given back (for a connection going idle) while a payload still holds it.
  d.decoder.ReleaseIdleStorage();
  messages::InvokeRequest fourth;
  ASSERT_FALSE(d.decoder.ReadValue(fourth));
  // The decoder gave up only its own hold: third keeps its bytes even after the fourth message has
  // been read.
  EXPECT_TRUE(third.Payload == payload(size, 3));
  EXPECT_TRUE(fourth.Payload == payload(size, 4));
}

TEST(StreamDecoder, FailedMatchIsTriedAgainOnceTheDefinitionArrives) {
  // The nested Deadline type 66 is defined only after the first value.
  const Wire invoke = StructDefMessage(65, "InvokeRequest", {{"RequestId", 6}, {"Deadline", 66}});
  // Sets RequestId to "A" and Deadline to a record whose Seconds is 0A, 10 halved to 5. The same
  // bytes are sent twice, with the definition of 66 between them.
  const Wire value = ValueMessage(65, Hex("01 01 41 01 01 0A 00 00"));
  Decoding d(Cat({invoke, value, StructDefMessage(66, "T", {{"Seconds", 2}}), value}));
  messages::InvokeRequest r;
  r.RequestId = "untouched";
  // The types are matched before any field is stored, so a failed match leaves the record as it
  // was. The failure must not be remembered for TypeId 65, or the second read would fail too.
  EXPECT_EQ(d.decoder.ReadValue(r).message(), "stream: unknown type id or corrupted data");
  EXPECT_EQ(r.RequestId, "untouched");
  ASSERT_FALSE(d.decoder.ReadValue(r));
  EXPECT_EQ(r.RequestId, "A");
  EXPECT_EQ(r.Deadline.Seconds, 5);
}

TEST(StreamDecoder, ErrorInsideABodyKeepsTheFieldsReadBeforeIt) {
  rpc::Request r;
  // The string "A" is stored before F0, a length of 16 bytes, stops the read at Seq. Unlike a
  // failed match, an error in the body leaves a partly filled record.
  EXPECT_TRUE(ReadRequest(kRequestDef, ValueMessage(65, Hex("01 01 41 01 F0")), r));
  EXPECT_EQ(r.ServiceMethod, "A");
}

TEST(StreamDecoder, TopLevelValuesOfOtherKinds) {
  // Each value has a 00 between TypeId and contents, as it is not a record. Floats are sent with
  // their bytes reversed, so 1.0, which is 3FF0 and six zero bytes, shrinks to FE F0 3F. In the
  // list, 02 is the count, 01 is -1 and 04 is 2.
  Decoding d(Cat({ValueMessage(6, Hex("00 03 61 62 63")), ValueMessage(4, Hex("00 FE F0 3F")),
                  ValueMessage(6, Hex("00 03 61 62 63")), SliceDefMessage(70, 2),
                  ValueMessage(70, Hex("00 02 01 04"))}));
  std::string s;
  ASSERT_FALSE(d.decoder.ReadValue(s));
  EXPECT_EQ(s, "abc");
  // The pointer itself is the target, so this also covers decoding through a pointer at the top
  // level.
  auto f = std::make_unique<double>(0);
  ASSERT_FALSE(d.decoder.ReadValue(f));
  EXPECT_EQ(*f, 1.0);
  ASSERT_FALSE(d.decoder.DiscardValue());
  std::vector<std::int32_t> list;
  ASSERT_FALSE(d.decoder.ReadValue(list));
  EXPECT_EQ(list, (std::vector<std::int32_t>{-1, 2}));
  EXPECT_TRUE(d.decoder.DiscardValue().Is(base::ErrorCode::kEndOfStream));
}

}  // namespace
}  // namespace fnrt::valuestream
