// The wire primitives in both directions, and reads that must stop at the
// end of what is there.

#include "fnrt/valuestream/wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "valuestream/encoder_test_sinks.h"

namespace fnrt::valuestream {
namespace {

using testing::Hex;
using testing::ToHex;

// EncodeUnsigned returns the number of bytes written, which ends the range. The vector copies only
// after both arguments are evaluated, so it sees the filled buffer.
std::string EncodedUnsigned(std::uint64_t u) {
  std::uint8_t out[kMaxUnsignedLength];
  return ToHex(std::vector<std::uint8_t>(out, out + EncodeUnsigned(u, out)));
}

TEST(Wire, UnsignedIntegersBothWays) {
  // Values up to 7F are their own single byte. Above that, the first byte is the negated count of
  // the big-endian bytes that follow: 0x100 needs two, so it starts with FE.
  const struct {
    std::uint64_t value;
    const char* hex;
  } cases[] = {
      {0, "00"},
      {0x7F, "7F"},
      {0x80, "FF 80"},
      {0x100, "FE 01 00"},
      {kMaxMessageBody, "FC 3F FF FF FF"},
      {std::numeric_limits<std::uint64_t>::max(), "F8 FF FF FF FF FF FF FF FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodedUnsigned(c.value), c.hex);
    const std::vector<std::uint8_t> bytes = Hex(c.hex);
    const std::uint8_t* p = bytes.data();
    std::uint64_t back = 0;
    ASSERT_EQ(GetUnsigned(p, bytes.data() + bytes.size(), back), UnsignedRead::kOk) << c.hex;
    EXPECT_EQ(back, c.value);
    EXPECT_EQ(p, bytes.data() + bytes.size()) << c.hex;
    // Every cut of a longer form is truncated: the length byte is read, no
    // byte at or past the limit is.
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
      const std::uint8_t* q = bytes.data();
      EXPECT_EQ(GetUnsigned(q, bytes.data() + cut, back), UnsignedRead::kTruncated) << c.hex << " " << cut;
      // The cursor stops just past the length byte even on a truncated read, so q[-1] still tells
      // how many bytes are needed: 2 for FE 01 00.
      EXPECT_EQ(q, bytes.data() + 1);
      EXPECT_EQ(ValueBytesAfter(q[-1]), static_cast<int>(bytes.size()) - 1);
    }
  }
}

TEST(Wire, UnsignedReadsThatFindNoInteger) {
  // F7 announces nine value bytes, one more than 64 bits hold. All nine are present, so the read
  // fails for its length and not for truncation.
  const std::vector<std::uint8_t> bytes = Hex("F7 00 00 00 00 00 00 00 00 00");
  std::uint64_t value = 7;
  const std::uint8_t* p = bytes.data();
  // The cursor is also the limit here, which makes an empty range.
  EXPECT_EQ(GetUnsigned(p, p, value), UnsignedRead::kNoByte);
  EXPECT_EQ(p, bytes.data());
  EXPECT_EQ(GetUnsigned(p, bytes.data() + bytes.size(), value), UnsignedRead::kOutOfRange);
  EXPECT_EQ(p, bytes.data() + 1);
  EXPECT_EQ(value, 7u);  // untouched by every failed read
}

TEST(Wire, SignedIntegersAndTypeIds) {
  // The lowest bit carries the sign, and a negative value is complemented before the shift: -64
  // becomes 63, then 126, then 127 with the sign bit. Complementing also lets the minimum through
  // without overflow.
  const struct {
    std::int64_t value;
    std::uint64_t wire;
  } cases[] = {
      {0, 0},
      {-1, 1},
      {1, 2},
      {-64, 127},
      {65, 130},
      {std::numeric_limits<std::int64_t>::max(), ~std::uint64_t{1}},
      {std::numeric_limits<std::int64_t>::min(), ~std::uint64_t{0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SignedToWire(c.value), c.wire) << c.value;
    EXPECT_EQ(SignedFromWire(c.wire), c.value) << c.value;
  }
  EXPECT_EQ(TypeIdToWire(65), 130u);
  // A definition is announced by the negated id: -65 becomes 64, then 128, then 129.
  EXPECT_EQ(DefinitionAnnouncementToWire(65), 129u);  // FF 81 on the wire
  EXPECT_EQ(AnnouncedTypeId(TypeIdFromWire(129)), 65);
  // A TypeId is the low 32 bits of the signed integer; the most negative one
  // announces itself.
  EXPECT_EQ(TypeIdFromWire(SignedToWire((std::int64_t{1} << 32) + 65)), 65);
  constexpr TypeId kMost = std::numeric_limits<TypeId>::min();
  EXPECT_EQ(AnnouncedTypeId(kMost), kMost);
}

TEST(Wire, FloatsTravelByteReversed) {
  // 2.0 has only its top byte set, 40, so reversing the bytes leaves a small integer that fits in
  // one byte.
  EXPECT_EQ(EncodedUnsigned(FloatToWire(2.0)), "40");
  EXPECT_EQ(EncodedUnsigned(FloatToWire(-0.0)), "FF 80");
  for (const double v : {0.0, 1.5, -3.25e300, std::numeric_limits<double>::denorm_min()}) {
    EXPECT_EQ(FloatFromWire(FloatToWire(v)), v);
  }
  // NaN is unequal to itself, so the comparison in the loop could not check it.
  EXPECT_TRUE(std::isnan(FloatFromWire(FloatToWire(std::numeric_limits<double>::quiet_NaN()))));
}

TEST(Wire, CountsFitTheMessageAndTheLimit) {
  EXPECT_TRUE(CountFits(0, 0));
  EXPECT_TRUE(CountFits(5, 5));
  EXPECT_FALSE(CountFits(6, 5));
  EXPECT_TRUE(CountFits(kMaxMessageBody, kMessageBodyLimit));
  // The limit itself is refused even though enough bytes remain, so kMaxMessageBody is the largest
  // count accepted.
  EXPECT_FALSE(CountFits(kMessageBodyLimit, kMessageBodyLimit + 1));
  EXPECT_FALSE(CountFits(~std::uint64_t{0}, ~std::size_t{0}));  // negative as a signed number
}

TEST(Wire, LocalIntegersByWidthTouchOnlyTheirBytes) {
  for (const std::uint8_t bits : {8, 16, 32, 64}) {
    // Eight bytes for the widest value plus one guard byte. memory[bits / 8] is the first byte
    // past the value and must keep its AA.
    std::uint8_t memory[9];
    std::memset(memory, 0xAA, sizeof memory);
    StoreSigned(memory, bits, -2);
    EXPECT_EQ(LoadSigned(memory, bits), -2) << int{bits};
    EXPECT_EQ(memory[bits / 8], 0xAA) << int{bits};
    // The bytes still hold -2, so at 16 bits a store that wrote only the low byte would read back
    // as FF7E.
    StoreUnsigned(memory, bits, 0x7E);
    EXPECT_EQ(LoadUnsigned(memory, bits), 0x7Eu) << int{bits};
    EXPECT_EQ(memory[bits / 8], 0xAA) << int{bits};
  }
  for (const std::uint8_t bits : {32, 64}) {
    std::uint8_t memory[9];
    std::memset(memory, 0xAA, sizeof memory);
    // 0.5 is exact in both widths, so equality holds even after narrowing to 32 bits.
    StoreFloat(memory, bits, 0.5);
    EXPECT_EQ(LoadFloat(memory, bits), 0.5) << int{bits};
    EXPECT_EQ(memory[bits / 8], 0xAA) << int{bits};
  }
}

}  // namespace
}  // namespace fnrt::valuestream
