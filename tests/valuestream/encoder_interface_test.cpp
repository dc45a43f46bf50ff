// Interface values (names, the message split when a concrete type is first
// defined inside a value, the counted blocks of a nested split) and
// self-encoding values.

#include <gtest/gtest.h>

#include "fnrt/valuestream/encoder.h"
#include "valuestream/encoder_test_sinks.h"

namespace fnrt::valuestream {
namespace {

struct Box {
  Interface Value;
};
struct Point {
  std::int64_t X = 0;
  std::int64_t Y = 0;
};

// Encodes itself as its two bytes, high byte first.
struct Stamp {
  std::uint16_t v = 0;
  Error EncodeSelf(Bytes& out) const {
    out = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    return Error();
  }
  Error DecodeSelf(std::span<const std::uint8_t>) { return Error(); }
  bool operator==(const Stamp&) const = default;
};

// Offers a binary marshalling and nothing else.
struct Blob {
  Error MarshalBinary(Bytes& out) const {
    out = {0x42};
    return Error();
  }
  Error UnmarshalBinary(std::span<const std::uint8_t>) { return Error(); }
};

// Offers both; its own encoding wins.
struct Both {
  Error EncodeSelf(Bytes& out) const {
    out = {0x01};
    return Error();
  }
  Error DecodeSelf(std::span<const std::uint8_t>) { return Error(); }
  Error MarshalBinary(Bytes& out) const {
    out = {0x02};
    return Error();
  }
  Error UnmarshalBinary(std::span<const std::uint8_t>) { return Error(); }
};

struct Stamped {
  Stamp S;
  std::int64_t N = 0;
};

FN_RECORD_DESCRIPTION(Box, "Box", "test", Field{"Value", &T::Value})
FN_RECORD_DESCRIPTION(Point, "Point", "test", Field{"X", &T::X}, Field{"Y", &T::Y})
FN_RECORD_DESCRIPTION(Blob, "Blob", "test")
FN_RECORD_DESCRIPTION(Stamped, "Stamped", "test", Field{"S", &T::S}, Field{"N", &T::N})

}  // namespace
}  // namespace fnrt::valuestream

namespace fnrt::valuestream {
namespace {

using testing::CaptureSink;
using testing::Hex;
using testing::ToHex;

std::vector<std::string> HexList(std::initializer_list<const char*> messages) {
  std::vector<std::string> out;
  for (const char* m : messages) out.push_back(ToHex(Hex(m)));
  return out;
}

// Box 65 with its one field Value of TypeId 8.
const char* const kBoxDefinition =
    "1B FF 81 03 01 01 03 42 6F 78 01 FF 82 00 01 01 01 05 56 61 6C 75 65 01 10 00 00 00";
// Point 66, fields X and Y of TypeId 2, without the message count.
#define POINT_DEFINITION \
  "FF 83 03 01 01 05 50 6F 69 6E 74 01 FF 84 00 01 02 01 01 58 01 04 00 01 01 59 01 04 00 00 00"

class InterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(names_.Register("Point", TypeOf<Point>()).ok());
    ASSERT_TRUE(names_.Register("Box", TypeOf<Box>()).ok());
  }
  TypeRegistry types_;
  NameRegistry names_;
  CaptureSink sink_;
  StreamEncoder encoder_{sink_, types_, names_};
};

TEST_F(InterfaceTest, PredefinedConcreteTypeAndNullInterface) {
  ASSERT_TRUE(encoder_.WriteValue(Box{Interface::Of(std::int64_t{7})}).ok());
  ASSERT_TRUE(encoder_.WriteValue(Box{}).ok());
  // A list element that is a null interface is the empty name.
  ASSERT_TRUE(encoder_.WriteValue(std::vector<Interface>{Interface(), Interface::Of(std::int64_t{5})}).ok());
  EXPECT_EQ(sink_.HexMessages(), HexList({kBoxDefinition,
                                          // Value (delta 1): name "int64", TypeId 2, 2 bytes: field 0 and 7
                                          "0E FF 82 01 05 69 6E 74 36 34 04 02 00 0E 00",
                                          // a null interface field is left out
                                          "03 FF 82 00",
                                          // the list of interfaces is defined as 66, with Elem 8
                                          "0C FF 83 02 01 02 FF 84 00 01 10 00 00",
                                          "0F FF 84 00 02 00 05 69 6E 74 36 34 04 02 00 0A"}));
}

TEST_F(InterfaceTest, ConcreteTypeFirstDefinedInsideTheValueSplitsTheMessage) {
  const Box box{Interface::Of(Point{1, -1})};
  ASSERT_TRUE(encoder_.WriteValue(box).ok());
  EXPECT_EQ(sink_.HexMessages(),
            HexList({kBoxDefinition,
                     // the bytes so far (Box 65, delta 1, name "Point") and Point's definition
                     "28 FF 82 01 05 50 6F 69 6E 74 " POINT_DEFINITION,
                     // then TypeId 66, 5 bytes of Point (X 1, Y -1, end), and the end of Box
                     "09 FF 84 05 01 02 01 01 00 00"}));
  EXPECT_EQ(types_.Lookup(TypeOf<Point>()).name, "Point");

  sink_.Clear();
  ASSERT_TRUE(encoder_.WriteValue(box).ok());
  EXPECT_EQ(sink_.HexMessages(), HexList({"12 FF 82 01 05 50 6F 69 6E 74 FF 84 05 01 02 01 01 00 00"}));
}

TEST_F(InterfaceTest, NestedInterfaceSplitsIntoCountedBlocks) {
  const Box outer{Interface::Of(Box{Interface::Of(Point{1, -1})})};
  ASSERT_TRUE(encoder_.WriteValue(outer).ok());
  EXPECT_EQ(sink_.HexMessages(),
            HexList({kBoxDefinition,
                     // Box 65, Value: name "Box", TypeId 65, 49 bytes of concrete value in two blocks:
                     // 38 bytes (delta 1, name "Point", Point's definition), then 9 bytes (TypeId 66,
                     // Point's 5 bytes, end of the inner Box); then the end of the outer Box.
                     "3C FF 82 01 03 42 6F 78 FF 82 31 "
                     "26 01 05 50 6F 69 6E 74 " POINT_DEFINITION " 09 FF 84 05 01 02 01 01 00 00 "
                     "00"}));

  // Point was defined by the message that carried it.
  sink_.Clear();
  ASSERT_TRUE(encoder_.WriteValue(Box{Interface::Of(Point{1, -1})}).ok());
  EXPECT_EQ(sink_.HexMessages(), HexList({"12 FF 82 01 05 50 6F 69 6E 74 FF 84 05 01 02 01 01 00 00"}));
}

TEST_F(InterfaceTest, DefinitionInsideAFailedValueIsNotRecorded) {
  ASSERT_TRUE(names_.Register("list", TypeOf<std::vector<Interface>>()).ok());
  // Point's definition goes into a counted block of the value's message, and
  // that message is never written.
  const Box box{Interface::Of(
      std::vector<Interface>{Interface::Of(Point{1, 2}), Interface::Of(std::shared_ptr<Point>())})};
  EXPECT_EQ(encoder_.WriteValue(box).message(),
            "stream: cannot encode nil pointer of type *test.Point inside interface");
  ASSERT_EQ(sink_.messages.size(), 2u);  // Box's definition, the split around the list's definition
  sink_.Clear();
  ASSERT_TRUE(encoder_.WriteValue(Box{Interface::Of(Point{})}).ok());
  EXPECT_EQ(sink_.HexMessages(),
            HexList({// the list took 66, so Point is 67
                     "28 FF 82 01 05 50 6F 69 6E 74 FF 85 03 01 01 05 50 6F 69 6E 74 01 FF 86 00 01 02 "
                     "01 01 58 01 04 00 01 01 59 01 04 00 00 00",
                     "05 FF 86 01 00 00"}));
}

TEST(SelfEncoding, DefinitionKindAndBytes) {
  TypeRegistry types;
  CaptureSink sink;
  NameRegistry names;
  StreamEncoder encoder(sink, types, names);
  ASSERT_TRUE(encoder.WriteValue(Stamp{0xABCD}).ok());
  ASSERT_TRUE(encoder.WriteValue(Blob{}).ok());
  ASSERT_TRUE(encoder.WriteValue(Both{}).ok());
  EXPECT_EQ(sink.HexMessages(),
            HexList({// EncoderDef (member 4, delta 5), unnamed, Id 65
                     "0A FF 81 05 01 02 FF 82 00 00 00", "06 FF 82 00 02 AB CD",
                     // BinaryMarshalerDef (member 5, delta 6), named Blob, Id 66
                     "10 FF 83 06 01 01 04 42 6C 6F 62 01 FF 84 00 00 00", "05 FF 84 00 01 42",
                     "0A FF 85 05 01 02 FF 86 00 00 00", "05 FF 86 00 01 01"}));
}

TEST(SelfEncoding, FieldIsLeftOutWhenZero) {
  TypeRegistry types;
  CaptureSink sink;
  NameRegistry names;
  StreamEncoder encoder(sink, types, names);
  ASSERT_TRUE(encoder.WriteValue(Stamped{{}, 1}).ok());
  ASSERT_EQ(sink.messages.size(), 3u);  // Stamped, Stamp, the value
  EXPECT_EQ(ToHex(sink.messages[2]), ToHex(Hex("05 FF 82 02 02 00")));
  sink.Clear();
  ASSERT_TRUE(encoder.WriteValue(Stamped{{0x0102}, 0}).ok());
  EXPECT_EQ(sink.HexMessages(), HexList({"07 FF 82 01 02 01 02 00"}));
}

}  // namespace
}  // namespace fnrt::valuestream
