// Scalars, presence of record fields, top-level values, message counts and
// the message size limit.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fnrt/valuestream/encoder.h"
#include "valuestream/encoder_test_sinks.h"

namespace fnrt::valuestream {
namespace {

struct Mixed {
  double F = 0;
  std::map<std::string, std::int64_t> Plain;  // never null: always present
  std::optional<std::map<std::string, std::int64_t>> Maybe;
  std::array<std::int16_t, 2> Pair{};  // always present
  float G = 0;
  std::complex<double> C;
  std::vector<std::int32_t> List;
  std::string hidden;  // not sent
};

FN_RECORD_DESCRIPTION(Mixed, "Mixed", "test", Field{"F", &T::F}, Field{"Plain", &T::Plain},
                      Field{"Maybe", &T::Maybe}, Field{"Pair", &T::Pair}, Field{"G", &T::G},
                      Field{"C", &T::C}, Field{"List", &T::List}, Field{"hidden", &T::hidden})

using testing::CaptureSink;
using testing::CountingSink;
using testing::Hex;
using testing::ToHex;

class ValuesTest : public ::testing::Test {
 protected:
  // The last message that writing `value` produced.
  template <class T>
  std::string LastMessage(const T& value) {
    sink_.Clear();
    const Error error = encoder_.WriteValue(value);
    EXPECT_TRUE(error.ok()) << error.message();
    return sink_.messages.empty() ? "" : ToHex(sink_.messages.back());
  }

  TypeRegistry types_;
  NameRegistry names_;
  CaptureSink sink_;
  StreamEncoder encoder_{sink_, types_, names_};
};

TEST_F(ValuesTest, RecordFieldsArePresentByKind) {
  Mixed two;
  two.F = 2.0;
  Mixed negative_zero;
  negative_zero.F = -0.0;
  Mixed nan;
  nan.F = std::numeric_limits<double>::quiet_NaN();
  Mixed empty_maybe;
  empty_maybe.Maybe.emplace();
  Mixed maps;
  maps.Plain = {{"b", -1}};
  maps.Maybe = std::map<std::string, std::int64_t>{{"a", 1}};
  Mixed rest;
  rest.G = 1.0f;
  rest.C = {1.0, -1.0};
  rest.Pair = {-1, 64};
  rest.List = {1, 2};
  rest.hidden = "never sent";

  const struct {
    const char* name;
    const Mixed* value;
    const char* message;
  } cases[] = {
      // The empty plain map (delta 2, count 0) and the zero array (delta 2, 2 elements) are always there.
      {"zero", nullptr, "09 FF 82 02 00 02 02 00 00 00"},
      {"2.0 is one byte", &two, "0B FF 82 01 40 01 00 02 02 00 00 00"},
      {"-0.0 left out", &negative_zero, "09 FF 82 02 00 02 02 00 00 00"},
      {"NaN written", &nan, "0D FF 82 01 FE F8 7F 01 00 02 02 00 00 00"},
      {"empty map that is not null", &empty_maybe, "0B FF 82 02 00 01 00 01 02 00 00 00"},
      {"map entries", &maps, "11 FF 82 02 01 01 62 01 01 01 01 61 02 01 02 00 00 00"},
      {"float, complex, array, list", &rest,
       "19 FF 82 02 00 02 02 01 FF 80 01 FE F0 3F 01 FE F0 3F FE F0 BF 01 02 02 04 00"},
  };
  const Mixed zero;
  for (const auto& c : cases) {
    EXPECT_EQ(LastMessage(c.value ? *c.value : zero), ToHex(Hex(c.message))) << c.name;
  }
}

TEST_F(ValuesTest, MixedIsDefinedWithItsReachedTypesDepthFirst) {
  ASSERT_TRUE(encoder_.WriteValue(Mixed{}).ok());
  // Mixed, the map (once, though two fields use it), the array, the list, then
  // the value. Unnamed field types are named by their printed form.
  ASSERT_EQ(sink_.messages.size(), 5u);
  EXPECT_EQ(ToHex(sink_.messages[1]),  // map[string]int64: MapDef, Key 6, Elem 2
            ToHex(Hex("20 FF 83 04 01 01 10 6D 61 70 5B 73 74 72 69 6E 67 5D 69 6E 74 36 34 01 FF 84 00 "
                      "01 0C 01 04 00 00")));
  EXPECT_EQ(ToHex(sink_.messages[2]),  // [2]int16: ArrayDef, Elem 2, Len 2
            ToHex(Hex("18 FF 85 01 01 01 08 5B 32 5D 69 6E 74 31 36 01 FF 86 00 01 04 01 04 00 00")));
  EXPECT_EQ(ToHex(sink_.messages[3]),  // []int32: SliceDef, Elem 2
            ToHex(Hex("15 FF 87 02 01 01 07 5B 5D 69 6E 74 33 32 01 FF 88 00 01 04 00 00")));
}

TEST_F(ValuesTest, TopLevelValuesOtherThanRecordsCarryAnImplicitFieldZero) {
  const auto message = [&](const auto& value) { return LastMessage(value); };
  const std::pair<std::string, const char*> cases[] = {
      {message(std::string("abc")), "06 0C 00 03 61 62 63"},
      {message(std::string()), "03 0C 00 00"},
      {message(2.0), "03 08 00 40"},
      {message(0.5), "05 08 00 FE E0 3F"},
      {message(17.0f), "05 08 00 FE 31 40"},
      {message(-1.0), "05 08 00 FE F0 BF"},
      {message(std::int64_t{0}), "03 04 00 00"},
      {message(std::int32_t{-65}), "04 04 00 FF 81"},
      {message(std::int8_t{63}), "03 04 00 7E"},
      {message(std::int16_t{66}), "04 04 00 FF 84"},
      {message(std::numeric_limits<std::int64_t>::min()), "0B 04 00 F8 FF FF FF FF FF FF FF FF"},
      {message(std::numeric_limits<std::uint64_t>::max()), "0B 06 00 F8 FF FF FF FF FF FF FF FF"},
      {message(std::uint16_t{256}), "05 06 00 FE 01 00"},
      {message(std::uint32_t{65536}), "06 06 00 FD 01 00 00"},
      {message(std::uint8_t{255}), "04 06 00 FF FF"},
      {message(true), "03 02 00 01"},
      {message(false), "03 02 00 00"},
      {message(Bytes{1, 2}), "05 0A 00 02 01 02"},
      {message(std::complex<float>(1.0f, 0.0f)), "06 0E 00 FE F0 3F 00"},
      {message(std::make_unique<std::string>("abc")), "06 0C 00 03 61 62 63"},
      {message(Interface::Of(std::string("abc"))), "06 0C 00 03 61 62 63"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, ToHex(Hex(want)));
  EXPECT_EQ(sink_.messages.size(), 1u);  // predefined types are never defined
}

TEST_F(ValuesTest, TopLevelListIsDefinedFirst) {
  ASSERT_TRUE(encoder_.WriteValue(std::vector<std::int32_t>{1, 2}).ok());
  EXPECT_EQ(sink_.HexMessages(),
            (std::vector<std::string>{ToHex(Hex("0C FF 81 02 01 02 FF 82 00 01 04 00 00")),
                                      ToHex(Hex("06 FF 82 00 02 02 04"))}));
}

TEST_F(ValuesTest, MessageCountGrowsWithTheBody) {
  const struct {
    std::size_t text;  // the body is the text plus 3 or 4 bytes
    const char* count;
  } cases[] = {{124, "7F"}, {125, "FF 80"}, {295, "FE 01 2C"}};
  for (const auto& c : cases) {
    const std::string message = LastMessage(std::string(c.text, 'x'));
    const std::string count = ToHex(Hex(c.count));
    EXPECT_EQ(message.substr(0, count.size()), count) << c.text;
  }
}

// A body of exactly `body` bytes: a list of pointers to byte lists that share
// their storage, so only the encoder's buffer is large.
struct LargeList {
  explicit LargeList(std::size_t body) {
    constexpr std::size_t kChunk = std::size_t{1} << 20;  // count FD 10 00 00
    auto chunk = std::make_shared<Bytes>(kChunk, 0x5A);
    values.assign(1023, chunk);
    // TypeId 65, the implicit field, the count FE 04 00, 1023 chunks, and
    // a last element whose count takes 4 bytes.
    const std::size_t fixed = 2 + 1 + 3 + 1023 * (4 + kChunk) + 4;
    values.push_back(std::make_shared<Bytes>(body - fixed, 0xA5));
  }
  std::vector<std::shared_ptr<Bytes>> values;
};

TEST(MessageLimit, LargestBodyIsWrittenAndOneByteMoreIsRefused) {
  constexpr std::size_t kLargest = (std::size_t{1} << 30) - 1;
  TypeRegistry types;
  CountingSink sink;
  NameRegistry names;
  StreamEncoder encoder(sink, types, names);
  {
    const LargeList largest(kLargest);
    ASSERT_TRUE(encoder.WriteValue(largest.values).ok());
    ASSERT_EQ(sink.sizes.size(), 2u);  // the list's definition, then the value
    EXPECT_EQ(sink.sizes[1], kLargest + 5);
    EXPECT_EQ(ToHex(sink.heads[1]), ToHex(Hex("FC 3F FF FF FF FF 82 00")));
  }
  {
    const LargeList too_big(kLargest + 1);
    const Error error = encoder.WriteValue(too_big.values);
    EXPECT_EQ(error.message(), "stream: encoder: message too big");
    EXPECT_EQ(sink.sizes.size(), 2u);  // nothing more
  }
  {
    // On a new stream the definition written before the refused value stays written.
    CountingSink fresh_sink;
    StreamEncoder fresh(fresh_sink, types, names);
    const LargeList far_too_big(kLargest + 4096);
    EXPECT_EQ(fresh.WriteValue(far_too_big.values).message(), "stream: encoder: message too big");
    EXPECT_EQ(fresh_sink.sizes.size(), 1u);
    // The encoder stays usable.
    ASSERT_TRUE(fresh.WriteValue(std::string("abc")).ok());
    EXPECT_EQ(fresh_sink.sizes.back(), 7u);
  }
}

}  // namespace
}  // namespace fnrt::valuestream
