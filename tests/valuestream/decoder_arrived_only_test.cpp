// A decoder that never waits, fed a stream in pieces, returns what a waiting
// decoder returns for the whole stream: values whose interface values pull
// further messages are read again from their beginning once those arrive.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "fnrt/valuestream/decoder.h"
#include "fnrt/valuestream/wire.h"
#include "valuestream/stream_fixtures.h"

namespace arrived {

struct Point {
  std::int64_t X = 0;
  std::int64_t Y = 0;
};
// Holds an interface value of its own: one nested inside another.
struct Wrap {
  fnrt::valuestream::Interface Inner;
  std::string Tag;
};
// A call header: the wire record may carry more fields than these.
struct Header {
  std::string ServiceMethod;
  std::uint64_t Seq = 0;
};
// A call argument holding an interface value.
struct Arg {
  fnrt::valuestream::Interface Any;
  std::string After;
};

FN_RECORD_DESCRIPTION(Point, "Point", "arrived", Field{"X", &T::X}, Field{"Y", &T::Y})
FN_RECORD_DESCRIPTION(Wrap, "Wrap", "arrived", Field{"Inner", &T::Inner}, Field{"Tag", &T::Tag})
FN_RECORD_DESCRIPTION(Header, "Header", "arrived", Field{"ServiceMethod", &T::ServiceMethod},
                      Field{"Seq", &T::Seq})
FN_RECORD_DESCRIPTION(Arg, "Arg", "arrived", Field{"Any", &T::Any}, Field{"After", &T::After})

}  // namespace arrived

namespace fnrt::valuestream {
namespace {

using namespace valuestream::testing;

std::string Show(const Interface& value);

std::string Show(const arrived::Point& p) {
  return "Point{" + std::to_string(p.X) + "," + std::to_string(p.Y) + "}";
}
std::string Show(const arrived::Wrap& w) { return "Wrap{" + Show(w.Inner) + "," + w.Tag + "}"; }
std::string Show(const Interface& value) {
  if (value.is_null()) return "nil";
  if (const auto* p = value.get<arrived::Point>()) return Show(*p);
  if (const auto* w = value.get<arrived::Wrap>()) return Show(*w);
  return "other";
}

// What one step of reading gave: the error's code and text and the value.
std::string Outcome(const Error& error, const std::string& value) {
  return std::to_string(static_cast<int>(error.code())) + " [" + std::string(error.message()) + "] " + value;
}

// One step of a script: 'H' reads a Header, 'A' an Arg, 'D' discards a value.
std::string Step(StreamDecoder& decoder, char step, bool& not_arrived) {
  std::string shown;
  Error error;
  if (step == 'H') {
    arrived::Header h;
    error = decoder.ReadValue(h);
    shown = h.ServiceMethod + "/" + std::to_string(h.Seq);
  } else if (step == 'A') {
    arrived::Arg a;
    error = decoder.ReadValue(a);
    shown = Show(a.Any) + "/" + a.After;
  } else {
    error = decoder.DiscardValue();
  }
  not_arrived = error.Is(ErrorCode::kNotArrived);
  return Outcome(error, shown);
}

struct Reading {
  Reading() {
    EXPECT_FALSE(names.Register("Point", TypeOf<arrived::Point>()));
    EXPECT_FALSE(names.Register("Wrap", TypeOf<arrived::Wrap>()));
  }
  TypeRegistry types;
  NameRegistry names;
};

// The script read by a waiting decoder from the whole stream, then the bytes
// it received.
std::vector<std::string> ReadWaiting(const Wire& stream, const std::string& script) {
  Reading r;
  MemorySource source(stream);
  StreamDecoder decoder(source, r.types, r.names);
  std::vector<std::string> outcomes;
  for (char step : script) {
    bool not_arrived = false;
    outcomes.push_back(Step(decoder, step, not_arrived));
  }
  outcomes.push_back("received " + std::to_string(decoder.bytes_received()));
  return outcomes;
}

// Where the stream's messages begin, read by their counts, up to a count
// that is past the message limit (where the framing ends).
std::vector<std::size_t> MessageStarts(const Wire& stream) {
  std::vector<std::size_t> starts{0};
  std::size_t at = 0;
  while (at < stream.size()) {
    const std::size_t length = stream[at] < 0x80 ? 0 : 256 - stream[at];
    if (length > 8 || at + 1 + length > stream.size()) break;
    std::uint64_t count = length == 0 ? stream[at] : 0;
    for (std::size_t i = 1; i <= length; ++i) count = count << 8 | stream[at + i];
    if (count > kMaxMessageBody) break;
    at += 1 + length + count;
    starts.push_back(at);
  }
  return starts;
}

// The same, never waiting: the stream arrives up to each cut in turn, then
// `piece` bytes at a time, then ends. A step that meets a message not yet
// arrived is tried again once ReadAhead says it can be; idle between pieces,
// the decoder is asked to give its storage back, as a parked connection's is,
// and says whether it has gathered part of a message.
std::vector<std::string> ReadArriving(const Wire& stream, const std::string& script,
                                      const std::vector<std::size_t>& cuts, std::size_t piece) {
  Reading r;
  ArrivingSource source(stream);
  const std::vector<std::size_t> starts = MessageStarts(stream);
  StreamDecoder decoder(source, r.types, r.names, StreamDecoder::ReadMode::kArrivedOnly);
  std::size_t next_cut = 0;
  const auto arrive = [&] {
    if (next_cut < cuts.size()) {
      source.ArriveUpTo(cuts[next_cut++]);
      return true;
    }
    return source.Arrive(piece);
  };
  std::vector<std::string> outcomes;
  for (char step : script) {
    for (;;) {
      if (decoder.ReadAhead()) {
        bool not_arrived = false;
        std::string outcome = Step(decoder, step, not_arrived);
        if (!not_arrived) {
          outcomes.push_back(std::move(outcome));
          break;
        }
        // Stopped where a message has not arrived whole: nothing to do
        // until more of it arrives.
        EXPECT_FALSE(decoder.ReadAhead());
      }
      if (const std::size_t at = source.position(); at <= starts.back()) {
        EXPECT_EQ(decoder.between_messages(), std::ranges::binary_search(starts, at)) << "at byte " << at;
      }
      decoder.ReleaseIdleStorage();
      if (!arrive()) {
        ADD_FAILURE() << "the whole stream arrived and the step still waits";
        return outcomes;
      }
    }
  }
  EXPECT_EQ(source.waiting_reads(), 0);
  outcomes.push_back("received " + std::to_string(decoder.bytes_received()));
  return outcomes;
}

// The whole-value encoding of a Point: its record body.
Wire PointData(std::int64_t x, std::int64_t y) {
  return Cat({Hex("01"), Int(x), Hex("01"), Int(y), Hex("00")});
}

// An interface value whose type sequence ends at its message's end.
Wire NamedOpen(std::string_view name) { return Str(name); }

const std::vector<std::pair<std::string, TypeId>> kPointFields = {{"X", 2}, {"Y", 2}};
const std::vector<std::pair<std::string, TypeId>> kArgFields = {{"Any", 8}, {"After", 6}};

struct Case {
  const char* name;
  Wire stream;
  std::string script;
  std::string first;  // what the waiting reader's first step gives
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  {
    // A header whose wire record has an extra interface field: skipped, its
    // concrete type's definition in a message of its own. Then an argument
    // of that type, and the end.
    const Wire point = PointData(3, -4);
    const Wire stream = Cat({
        StructDefMessage(64, "Header", {{"ServiceMethod", 6}, {"Seq", 3}, {"Extra", 8}}),
        Message(
            Cat({Int(64), Hex("01"), Str("Svc.Ping"), Hex("01"), Uint(7), Hex("01"), NamedOpen("Point")})),
        StructDefMessage(65, "Point", kPointFields),
        Message(Cat({Int(65), Uint(point.size()), point, Hex("00")})),
        StructDefMessage(66, "Arg", kArgFields),
        ValueMessage(66, Cat({Hex("01"), Str("Point"), Int(65), Uint(point.size()), point, Hex("01"),
                              Str("z"), Hex("00")})),
    });
    cases.push_back({"header with an unmatched interface field", stream, "HAH", "0 [] Svc.Ping/7"});
    cases.push_back({"the same discarded", stream, "DDD", "0 [] "});
  }
  {
    // An argument holding a Wrap that holds a Point: two definitions in
    // messages of their own (the second followed by an ignored integer and
    // the concrete TypeId in the same message), and one more definition of
    // Point inside the nested value's own type sequence.
    const Wire inner_point = PointData(1, 2);
    const Wire wrap =
        Cat({Hex("01"), Str("Point"), BodyOf(StructDefMessage(67, "Point", kPointFields)), Uint(9), Int(67),
             Uint(inner_point.size()), inner_point, Hex("01"), Str("t"), Hex("00")});
    const Wire stream = Cat({
        StructDefMessage(64, "Arg", kArgFields),
        ValueMessage(64, Cat({Hex("01"), NamedOpen("Wrap")})),
        StructDefMessage(65, "Wrap", {{"Inner", 8}, {"Tag", 6}}),
        Message(Cat({BodyOf(StructDefMessage(66, "Point", kPointFields)), Uint(5), Int(65), Uint(wrap.size()),
                     wrap, Hex("01"), Str("after"), Hex("00")})),
        // Again, its types known by now.
        ValueMessage(
            64, Cat({Hex("01"), Str("Point"), Int(66), Uint(inner_point.size()), inner_point, Hex("00")})),
    });
    cases.push_back(
        {"argument with nested interface values", stream, "AAA", "0 [] Wrap{Point{1,2},t}/after"});
    cases.push_back({"the same discarded, then read", stream, "DAD", "0 [] "});
  }
  {
    // Two interface fields in one argument, the first without a local
    // field, each pulling in messages of its own; the second's value holds
    // a null interface value.
    const Wire point = PointData(9, 9);
    const Wire wrap = Cat({Hex("01 00 01"), Str("w"), Hex("00")});
    const Wire stream = Cat({
        StructDefMessage(64, "Arg", {{"Extra", 8}, {"Any", 8}, {"After", 6}}),
        ValueMessage(64, Cat({Hex("01"), NamedOpen("Point")})),
        StructDefMessage(65, "Point", kPointFields),
        Message(Cat({Int(65), Uint(point.size()), point, Hex("01"), NamedOpen("Wrap")})),
        StructDefMessage(66, "Wrap", {{"Inner", 8}, {"Tag", 6}}),
        Message(Cat({Int(66), Uint(wrap.size()), wrap, Hex("01"), Str("end"), Hex("00")})),
    });
    cases.push_back({"an unmatched and a matched interface field", stream, "AA", "0 [] Wrap{nil,w}/end"});
    cases.push_back({"the same discarded", stream, "DD", "0 [] "});
  }
  {
    // The same type defined twice in one type sequence, then the stream
    // goes on with what follows the refused definition.
    const Wire point = PointData(5, 6);
    const Wire stream = Cat({
        StructDefMessage(64, "Arg", kArgFields),
        ValueMessage(64, Cat({Hex("01"), NamedOpen("Point")})),
        StructDefMessage(65, "Point", kPointFields),
        StructDefMessage(65, "Point", kPointFields),
        Message(Cat({Int(65), Uint(point.size()), point, Hex("00")})),
        ValueMessage(64, Cat({Hex("01"), Str("Point"), Int(65), Uint(point.size()), point, Hex("00")})),
    });
    cases.push_back({"a duplicate definition inside a type sequence", stream, "AAAA",
                     "4 [stream: duplicate type received] nil/"});
  }
  {
    // A data count too large, in a message pulled in mid-value; the
    // definition before it stays stored for the next value.
    const Wire point = PointData(7, 8);
    const Wire stream = Cat({
        StructDefMessage(64, "Arg", kArgFields),
        ValueMessage(64, Cat({Hex("01"), NamedOpen("Point")})),
        StructDefMessage(65, "Point", kPointFields),
        Message(Cat({Int(65), Uint(100), point})),
        ValueMessage(64, Cat({Hex("01"), Str("Point"), Int(65), Uint(point.size()), point, Hex("00")})),
    });
    cases.push_back({"an error after a pulled message", stream, "AAA",
                     "4 [stream: bad interface encoding: data length too large for buffer] nil/"});
    cases.push_back({"the same discarded", stream, "DDD",
                     "4 [stream: bad interface encoding: data length too large for buffer] "});
  }
  {
    // Messages long enough for counts of two bytes, one arriving without
    // the other.
    const std::string long_text(300, 'x');
    const Wire stream = Cat({
        StructDefMessage(64, "Header", {{"ServiceMethod", 6}, {"Seq", 3}}),
        ValueMessage(64, Cat({Hex("01"), Str(long_text), Hex("01"), Uint(9), Hex("00")})),
        ValueMessage(64, Cat({Hex("01"), Str(long_text), Hex("01"), Uint(10), Hex("00")})),
    });
    cases.push_back({"long messages", stream, "HH", "0 [] " + long_text + "/9"});
  }
  {
    // A count above the message limit where the type sequence goes on.
    const Wire stream =
        Cat({StructDefMessage(64, "Arg", kArgFields), ValueMessage(64, Cat({Hex("01"), NamedOpen("Point")})),
             Hex("FC 7F FF FF FF 00")});
    cases.push_back({"a framing error mid-value", stream, "AA", "4 [invalid message length] nil/"});
  }
  return cases;
}

void ExpectSame(const std::vector<std::string>& want, const std::vector<std::string>& got, const char* name,
                const std::string& how) {
  ASSERT_EQ(want, got) << name << ", " << how;
}

TEST(ArrivedOnlyDecoder, EveryCutReadsWhatAWaitingReaderReads) {
  for (const Case& c : Cases()) {
    const std::vector<std::string> want = ReadWaiting(c.stream, c.script);
    ASSERT_EQ(want[0], c.first) << c.name;
    ExpectSame(want, ReadArriving(c.stream, c.script, {}, 1), c.name, "a byte at a time");
    ExpectSame(want, ReadArriving(c.stream, c.script, {}, c.stream.size()), c.name, "all at once");
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      ExpectSame(want, ReadArriving(c.stream, c.script, {cut}, c.stream.size()), c.name,
                 "cut at " + std::to_string(cut));
    }
  }
}

TEST(ArrivedOnlyDecoder, AStreamEndingAnywhereMidValueEndsAsAWaitingReaderSees) {
  for (const Case& c : Cases()) {
    for (std::size_t end = 0; end < c.stream.size(); ++end) {
      const Wire cut(c.stream.begin(), c.stream.begin() + static_cast<std::ptrdiff_t>(end));
      ExpectSame(ReadWaiting(cut, c.script), ReadArriving(cut, c.script, {}, 1), c.name,
                 "ending at " + std::to_string(end));
    }
  }
}

// The waiting texts these comparisons rest on, for the record: a stream that
// ends inside a message mid-value is "unexpected EOF", and one that ends
// where the next message of a type sequence should begin is "EOF".
TEST(ArrivedOnlyDecoder, EndsMidValueAreTheFixedErrors) {
  const Wire head =
      Cat({StructDefMessage(64, "Arg", kArgFields), ValueMessage(64, Cat({Hex("01"), Str("Point")}))});
  const Wire def = StructDefMessage(65, "Point", kPointFields);
  const Wire inside_message = Cat({head, Wire(def.begin(), def.end() - 3)});
  EXPECT_EQ(ReadArriving(inside_message, "A", {}, 1)[0], Outcome(UnexpectedEndOfStream(), "nil/"));
  EXPECT_EQ(ReadArriving(head, "A", {}, 1)[0], Outcome(EndOfStream(), "nil/"));
}

}  // namespace
}  // namespace fnrt::valuestream
