// What the encoder writes, the decoder reads back equal.

#include <gtest/gtest.h>

#include <array>
#include <complex>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fnrt/invocation/messages.h"
#include "fnrt/valuestream/decoder.h"
#include "fnrt/valuestream/encoder.h"
#include "valuestream/stream_fixtures.h"

namespace rt {

// An aggregate whose two members are both left off the wire when zero, so Point{} travels as a
// record with no field values. It is the nested record for the lists, maps, optionals, pointers
// and interfaces below.
struct Point {
  std::int32_t X = 0;
  std::int32_t Y = 0;
  bool operator==(const Point&) const = default;
};

// Encodes itself as the eight bytes of its double.
struct Celsius {
  double degrees = 0;
  fnrt::valuestream::Error EncodeSelf(fnrt::valuestream::Bytes& out) const {
    out.resize(8);
    std::memcpy(out.data(), &degrees, 8);
    return {};
  }
  fnrt::valuestream::Error DecodeSelf(std::span<const std::uint8_t> in) {
    // The size is checked before the copy, so a short input gives an error instead of a read past
    // its end. The bytes are in the machine's own order, which is enough here because one process
    // writes and reads them.
    if (in.size() != 8) return fnrt::valuestream::Error::Text("celsius: want 8 bytes");
    std::memcpy(&degrees, in.data(), 8);
    return {};
  }
  bool operator==(const Celsius&) const = default;
};

// Uses the other pair of hooks for types that encode themselves. The text is its own encoding,
// with no length inside it, so UnmarshalBinary must be handed exactly the bytes that belong to the
// value.
struct Token {
  std::string text;
  fnrt::valuestream::Error MarshalBinary(fnrt::valuestream::Bytes& out) const {
    out.assign(text.begin(), text.end());
    return {};
  }
  fnrt::valuestream::Error UnmarshalBinary(std::span<const std::uint8_t> in) {
    text.assign(in.begin(), in.end());
    return {};
  }
  bool operator==(const Token&) const = default;
};

// Gathers many kinds in one record so that the defaulted operator== can compare them all at once.
// A new member also needs a Field in the description below and a non-default value in Full(), or
// losing it would go unnoticed.
struct Everything {
  bool Flag = false;
  std::int8_t I8 = 0;
  std::int16_t I16 = 0;
  std::int32_t I32 = 0;
  std::int64_t I64 = 0;
  std::uint8_t U8 = 0;
  std::uint16_t U16 = 0;
  std::uint32_t U32 = 0;
  std::uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::complex<float> C64;
  std::complex<double> C128;
  std::string Text;
  fnrt::valuestream::Bytes Data;
  Point Nested;
  std::vector<Point> Points;
  std::vector<std::string> Names;
  std::vector<fnrt::valuestream::Bytes> Blobs;
  std::array<std::int16_t, 3> Triple{};
  std::map<std::string, Point> ByName;
  std::map<std::int32_t, std::vector<double>> Series;
  std::optional<Point> Maybe;
  std::optional<std::int32_t> MaybeInt;
  Celsius Temp;
  Token Tok;
  bool operator==(const Everything&) const = default;
};

// Has no operator==: the smart pointers would compare addresses, not what they point to, so the
// test looks through each one. After comes last, so it reads back right only if the decoder stands
// at the right byte after the fields before it.
struct Holder {
  fnrt::valuestream::Interface Any;
  fnrt::valuestream::Interface Scalar;
  fnrt::valuestream::Interface Nothing;
  std::unique_ptr<std::unique_ptr<std::int32_t>> Deep;
  std::vector<std::unique_ptr<Point>> Ptrs;
  std::shared_ptr<Point> Shared;
  std::string After;
};

// Two versions of one record: the writer's has another field order and a
// field the reader lacks.
namespace v1 {
struct Header {
  std::string A;
  std::int64_t B = 0;
  std::string Extra;
  // A list of records that only the writer has: to reach P the reader must step over it with
  // nothing but the received definition to go by.
  std::vector<Point> Skipped;
  Point P;
};
FN_RECORD_DESCRIPTION(Header, "Header", "rt", Field{"A", &T::A}, Field{"B", &T::B}, Field{"Extra", &T::Extra},
                      Field{"Skipped", &T::Skipped}, Field{"P", &T::P})
}  // namespace v1
namespace v2 {
struct Header {
  Point P;
  std::int64_t B = 0;
  std::string A;
};
FN_RECORD_DESCRIPTION(Header, "Header", "rt", Field{"P", &T::P}, Field{"B", &T::B}, Field{"A", &T::A})
}  // namespace v2

#define RT_RECORD(Type, Name, ...) FN_RECORD_DESCRIPTION(Type, Name, "rt", __VA_ARGS__)
RT_RECORD(Point, "Point", Field{"X", &T::X}, Field{"Y", &T::Y})
RT_RECORD(Everything, "Everything", Field{"Flag", &T::Flag}, Field{"I8", &T::I8}, Field{"I16", &T::I16},
          Field{"I32", &T::I32}, Field{"I64", &T::I64}, Field{"U8", &T::U8}, Field{"U16", &T::U16},
          Field{"U32", &T::U32}, Field{"U64", &T::U64}, Field{"F32", &T::F32}, Field{"F64", &T::F64},
          Field{"C64", &T::C64}, Field{"C128", &T::C128}, Field{"Text", &T::Text}, Field{"Data", &T::Data},
          Field{"Nested", &T::Nested}, Field{"Points", &T::Points}, Field{"Names", &T::Names},
          Field{"Blobs", &T::Blobs}, Field{"Triple", &T::Triple}, Field{"ByName", &T::ByName},
          Field{"Series", &T::Series}, Field{"Maybe", &T::Maybe}, Field{"MaybeInt", &T::MaybeInt},
          Field{"Temp", &T::Temp}, Field{"Tok", &T::Tok})
RT_RECORD(Holder, "Holder", Field{"Any", &T::Any}, Field{"Scalar", &T::Scalar}, Field{"Nothing", &T::Nothing},
          Field{"Deep", &T::Deep}, Field{"Ptrs", &T::Ptrs}, Field{"Shared", &T::Shared},
          Field{"After", &T::After})
#undef RT_RECORD

}  // namespace rt

namespace fnrt::valuestream {
namespace {

using testing::MemorySource;
using testing::Wire;

// Keeps the encoder's whole output as one run of bytes, so message boundaries survive only as the
// counts inside it.
class CollectSink : public ByteSink {
 public:
  Error Write(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return Error();
  }
  const Wire& bytes() const { return bytes_; }

 private:
  Wire bytes_;
};

// One direction of a connection: an encoder's output replayed to a decoder.
// Each side has its own TypeRegistry, as the two processes would.
struct Link {
  // Interface values carry a type name, so Point is registered before a Holder is written or read.
  // Both directions share this one NameRegistry, unlike the type registries.
  Link() { (void)names.Register("Point", TypeOf<rt::Point>()); }
  template <class T>
  void Write(const T& value) {
    // One encoder serves all writes of a link, because it remembers which definitions it has sent.
    // A new one for each value would send them again to a decoder that already has them.
    if (!encoder) encoder = std::make_unique<StreamEncoder>(sink, writer_types, names);
    ASSERT_FALSE(encoder->WriteValue(value));
  }
  StreamDecoder& Reader() {
    if (!decoder) {
      // Built from what the sink holds at the first call, so a test does all its writes before it
      // asks for the reader. Pieces of seven bytes make counts and values straddle reads.
      source = std::make_unique<MemorySource>(sink.bytes(), 7);  // short reads
      decoder = std::make_unique<StreamDecoder>(*source, reader_types, names);
    }
    return *decoder;
  }
  NameRegistry names;
  TypeRegistry writer_types;
  TypeRegistry reader_types;
  CollectSink sink;
  // Declared after the registries and the sink that they are given, so these are destroyed first;
  // the decoder likewise goes before its source.
  std::unique_ptr<StreamEncoder> encoder;
  std::unique_ptr<MemorySource> source;
  std::unique_ptr<StreamDecoder> decoder;
};

// Picks the ends of the integer ranges and the places where leaving out zeros could lose
// something: zero elements in Points and Triple must still hold their position, and empty strings,
// keys and lists must still be there.
rt::Everything Full() {
  rt::Everything e;
  e.Flag = true;
  e.I8 = -128;
  e.I16 = 32767;
  // Written as a subtraction because 2147483648 alone does not fit a 32-bit int; the line below
  // does the same for 64 bits.
  e.I32 = -2147483647 - 1;
  e.I64 = -9223372036854775807 - 1;
  e.U8 = 255;
  e.U16 = 65535;
  e.U32 = 4294967295u;
  e.U64 = 18446744073709551615u;
  e.F32 = 1.5f;
  e.F64 = -0.1;
  e.C64 = {1.0f, -2.0f};
  e.C128 = {3.25, 17.0};
  // Five letters in six bytes, since C3 A9 is one letter in UTF-8. The second escape ends at the
  // l, which is no hex digit.
  e.Text = "h\xC3\xA9llo";
  e.Data = {0, 1, 2, 255};
  e.Nested = {-1, 1};
  e.Points = {{1, 2}, {}, {3, 4}};
  e.Names = {"", "a", "bc"};
  e.Blobs = {{}, {9}};
  e.Triple = {0, -5, 0};
  e.ByName = {{"", {}}, {"x", {7, 8}}};
  e.Series = {{-1, {}}, {2, {0.5, 2.0}}};
  // A present record of zeros must come back present, unlike a zero scalar.
  e.Maybe = rt::Point{0, 0};
  e.MaybeInt = 5;  // a pointer to a zero scalar is left out, like the scalar
  e.Temp = {36.6};
  e.Tok = {"tok"};
  return e;
}

TEST(RoundTrip, RecordWithEveryKindReadsBackEqual) {
  Link link;
  const rt::Everything full = Full();
  const rt::Everything empty;
  link.Write(full);
  link.Write(empty);  // zero fields left out; the definitions are not repeated
  link.Write(full);
  for (const rt::Everything* want : {&full, &empty, &full}) {
    // A fresh record each time: fields left out of a value keep what the target held, so a reused
    // one would still show the first value when the empty one is read.
    rt::Everything got;
    const Error error = link.Reader().ReadValue(got);
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(got, *want);
  }
  EXPECT_TRUE(link.Reader().DiscardValue().Is(base::ErrorCode::kEndOfStream));
}

TEST(RoundTrip, EveryValueCanBeDiscarded) {
  Link link;
  link.Write(Full());
  link.Write(std::string("abc"));
  link.Write(std::map<std::string, std::vector<rt::Point>>{{"k", {{1, 2}}}});
  link.Write(rt::Point{5, 6});
  link.Write(Full());
  // Skipping must still take in definitions: Point's came with the first Full() and is not sent
  // again for the value read next.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(link.Reader().DiscardValue()) << i;
  rt::Point p;
  ASSERT_FALSE(link.Reader().ReadValue(p));
  EXPECT_EQ(p, (rt::Point{5, 6}));
  // A record without fields skips every field of any kind.
  messages::PingRequest ping;
  ASSERT_FALSE(link.Reader().ReadValue(ping));
}

TEST(RoundTrip, PointersInterfacesAndNewTypesInsideInterfaces) {
  Link link;
  rt::Holder h;
  h.Any = Interface::Of(rt::Point{3, -4});  // its definition travels inside the value
  h.Scalar = Interface::Of(std::vector<std::string>{"a", "b"});
  // Two pointer levels around one number; the reader has to allocate both.
  h.Deep = std::make_unique<std::unique_ptr<std::int32_t>>(std::make_unique<std::int32_t>(-9));
  h.Ptrs.push_back(std::make_unique<rt::Point>(rt::Point{1, 1}));
  h.Ptrs.push_back(std::make_unique<rt::Point>());
  h.Shared = std::make_shared<rt::Point>(rt::Point{2, 2});
  h.After = "after";
  link.Write(h);
  link.Write(h);
  for (int i = 0; i < 2; ++i) {
    rt::Holder got;
    const Error error = link.Reader().ReadValue(got);
    ASSERT_FALSE(error) << error.message();
    ASSERT_NE(got.Any.get<rt::Point>(), nullptr);
    EXPECT_EQ(*got.Any.get<rt::Point>(), (rt::Point{3, -4}));
    ASSERT_NE(got.Scalar.get<std::vector<std::string>>(), nullptr);
    EXPECT_EQ(*got.Scalar.get<std::vector<std::string>>(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(got.Nothing.is_null());
    ASSERT_TRUE(got.Deep && *got.Deep);
    EXPECT_EQ(**got.Deep, -9);
    ASSERT_EQ(got.Ptrs.size(), 2u);
    EXPECT_EQ(*got.Ptrs[0], (rt::Point{1, 1}));
    EXPECT_EQ(*got.Ptrs[1], rt::Point{});
    ASSERT_TRUE(got.Shared);
    EXPECT_EQ(*got.Shared, (rt::Point{2, 2}));
    EXPECT_EQ(got.After, "after");
  }
  // The same stream skipped whole: the definitions inside the interface value
  // are received on the way.
  Link skipping;
  skipping.Write(h);
  skipping.Write(h);
  ASSERT_FALSE(skipping.Reader().DiscardValue());
  rt::Holder got;
  ASSERT_FALSE(skipping.Reader().ReadValue(got));
  EXPECT_EQ(got.After, "after");
}

TEST(RoundTrip, ReaderWithAnotherFieldOrderAndFewerFields) {
  Link link;
  // P is the writer's last field and the reader's first, so the values land right only if fields
  // are matched by name.
  rt::v1::Header written{"a", -7, "extra", {{1, 1}}, {5, 6}};
  link.Write(written);
  rt::v2::Header got;
  const Error error = link.Reader().ReadValue(got);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(got.A, "a");
  EXPECT_EQ(got.B, -7);
  EXPECT_EQ(got.P, (rt::Point{5, 6}));
}

// Sends one value over a connection of its own. The error is checked with EXPECT because ASSERT
// returns without a value and so cannot stand in a function that returns T.
template <class T>
T ReadBack(const T& value) {
  Link link;
  link.Write(value);
  T got{};
  const Error error = link.Reader().ReadValue(got);
  EXPECT_FALSE(error) << error.message();
  return got;
}

TEST(RoundTrip, TopLevelValuesOfEveryKind) {
  EXPECT_EQ(ReadBack(true), true);
  EXPECT_EQ(ReadBack(std::int8_t{-3}), -3);
  // A lone zero is still sent, unlike a zero field; otherwise the read would meet the end of the
  // stream and report an error.
  EXPECT_EQ(ReadBack(std::uint16_t{0}), 0);
  EXPECT_EQ(ReadBack(2.0), 2.0);
  EXPECT_EQ(ReadBack(std::complex<double>{0, 1}), (std::complex<double>{0, 1}));
  EXPECT_EQ(ReadBack(std::string()), "");
  EXPECT_EQ(ReadBack(Bytes{1, 2}), (Bytes{1, 2}));
  EXPECT_EQ(ReadBack(std::vector<std::int64_t>{-1, 0, 1}), (std::vector<std::int64_t>{-1, 0, 1}));
  EXPECT_EQ(ReadBack(std::array<bool, 2>{true, false}), (std::array<bool, 2>{true, false}));
  EXPECT_EQ(ReadBack(std::map<std::uint8_t, std::string>{{1, "x"}}),
            (std::map<std::uint8_t, std::string>{{1, "x"}}));
  EXPECT_EQ(ReadBack(rt::Celsius{-40}), rt::Celsius{-40});
  EXPECT_EQ(ReadBack(rt::Token{"t"}), rt::Token{"t"});
  EXPECT_EQ(ReadBack(rt::Point{}), rt::Point{});
}

}  // namespace
}  // namespace fnrt::valuestream
