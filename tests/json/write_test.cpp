/*
 * Checks that AppendJson turns C++ values into exact JSON text, leaves its output untouched on
 * failure, and writes text that DecodeJson reads back to an equal value. Small records, described
 * by macro in a namespace apart from the writer's, supply the struct cases. One helper writes a
 * value into a string and into bytes and demands the same text from both; another does the same
 * for values that must be refused. The number test calls AppendJson directly and compares it with
 * std::to_chars.
 */
#include "fnrt/json/write.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fnrt/base/record.h"
#include "fnrt/json/decode.h"
#include "fnrt/json/raw_json.h"

namespace json_write_test {

struct Point {
  std::int32_t X = 0;
  std::int32_t Y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
// The order of the fields here is the order of the members in the text: Point{1, -2} gives
// {"X":1,"Y":-2}.
FN_RECORD_DESCRIPTION(Point, "Point", "json_write_test", Field{"X", &T::X}, Field{"Y", &T::Y})

// Names that need escaping are escaped like any string.
struct OddNames {
  // The two defaults differ, so a swap of the fields would show in the written text.
  bool A = true;
  bool B = false;
};
FN_RECORD_DESCRIPTION(OddNames, "OddNames", "json_write_test", Field{"a<b", &T::A},
                      Field{"say \"hi\"", &T::B})

struct Empty {};
FN_RECORD_DESCRIPTION(Empty, "", "json_write_test")

struct Reply {
  std::string Greeting;
  std::optional<double> Score;
  std::vector<Point> Points;
  std::map<std::string, std::vector<std::int64_t>> Series;
  std::array<bool, 2> Flags{};
  std::optional<Point> Origin;
  std::uint64_t Big = 0;
  float Ratio = 0;
  // Starts as valid JSON because an empty RawJson is refused; without this a default Reply could
  // not be written.
  fnrt::json::RawJson Extra{"{}"};
  friend bool operator==(const Reply&, const Reply&) = default;
};
FN_RECORD_DESCRIPTION(Reply, "Reply", "json_write_test", Field{"Greeting", &T::Greeting},
                      Field{"Score", &T::Score}, Field{"Points", &T::Points}, Field{"Series", &T::Series},
                      Field{"Flags", &T::Flags}, Field{"Origin", &T::Origin}, Field{"Big", &T::Big},
                      Field{"Ratio", &T::Ratio}, Field{"Extra", &T::Extra})

}  // namespace json_write_test

namespace fnrt::json {
namespace {

using json_write_test::Empty;
using json_write_test::OddNames;
using json_write_test::Point;
using json_write_test::Reply;
using Bytes = std::vector<std::uint8_t>;

// The text of `value`, which must be the same written into a string and into
// bytes.
template <class T>
std::string Written(const T& value) {
  // Both outputs start empty, so the result is the text of this one value. The checks are EXPECT,
  // not ASSERT, since a function that returns a string cannot use ASSERT.
  std::string text;
  EXPECT_TRUE(AppendJson(value, text).ok());
  Bytes bytes;
  EXPECT_TRUE(AppendJson(value, bytes).ok());
  EXPECT_EQ(text, std::string(bytes.begin(), bytes.end()));
  return text;
}

// The written text is owned because it comes from a temporary; the expected text can be a view
// because it points at a literal.
struct WriteCase {
  std::string written;
  std::string_view json;
};

TEST(AppendJson, WritesEachKindByTheTable) {
  // A null pointer typed as const char*, to be told apart from the plain nullptr case further
  // down; both give null.
  const char* const no_text = nullptr;
  // Has no closing NUL, so the length must come from the array type. The "literal" case is the
  // reverse: its NUL must not reach the text.
  const char unterminated[3] = {'a', 'b', 'c'};
  // Floats keep their own shortest form: 0.1f gives 0.1, not the longer digits of the double it
  // widens to. Map keys come out in byte order, for the unordered map too, so the text does not
  // depend on hashing. RawJson loses the space around the value but keeps the space inside it.
  const WriteCase cases[] = {
      {Written(std::string("a\"<\n")), R"("a\"\u003c\n")"},
      {Written(std::string_view("view")), R"("view")"},
      {Written(static_cast<const char*>("pointer")), R"("pointer")"},
      {Written(no_text), "null"},
      {Written("literal"), R"("literal")"},
      {Written(unterminated), R"("abc")"},
      {Written(true), "true"},
      {Written(false), "false"},
      {Written(std::int8_t{-128}), "-128"},
      {Written(std::uint8_t{255}), "255"},
      {Written(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Written(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Written(0.1), "0.1"},
      {Written(123.0), "123"},
      {Written(-0.0), "-0"},
      {Written(1e20), "1e+20"},
      {Written(1.5e-7), "1.5e-07"},
      {Written(5e-324), "5e-324"},
      {Written(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {Written(0.1f), "0.1"},
      {Written(16777216.0f), "16777216"},
      {Written(nullptr), "null"},
      {Written(std::optional<std::int32_t>()), "null"},
      {Written(std::optional<std::int32_t>(3)), "3"},
      {Written(Point{1, -2}), R"({"X":1,"Y":-2})"},
      {Written(OddNames{}), R"({"a\u003cb":true,"say \"hi\"":false})"},
      {Written(Empty{}), "{}"},
      {Written(std::vector<std::int32_t>()), "[]"},
      {Written(std::vector<std::string>{"a", "b"}), R"(["a","b"])"},
      {Written(std::vector<bool>{true, false}), "[true,false]"},
      {Written(std::array<Point, 2>{}), R"([{"X":0,"Y":0},{"X":0,"Y":0}])"},
      {Written(std::map<std::string, std::int32_t>()), "{}"},
      {Written(std::map<std::string, std::int32_t>{{"b", 1}, {"a", 2}, {"\xe2\x80\xa8", 3}}),
       R"({"a":2,"b":1,"\u2028":3})"},
      {Written(std::unordered_map<std::string, std::int32_t>{{"d", 4}, {"b", 2}, {"c", 3}, {"a", 1}}),
       R"({"a":1,"b":2,"c":3,"d":4})"},
      {Written(RawJson{" \n[1, {\"a\" : null}]\t"}), R"([1, {"a" : null}])"},
      {Written(std::vector<RawJson>{{"1"}, {" \"x\" "}}), R"([1,"x"])"},
      {Written(Reply{}), R"({"Greeting":"","Score":null,"Points":[],"Series":{},"Flags":[false,false],)"
                         R"("Origin":null,"Big":0,"Ratio":0,"Extra":{}})"},
  };
  for (const WriteCase& c : cases) EXPECT_EQ(c.written, c.json);
}

// Fails to write `value` after something else is in `out`, which must then
// hold only that; returns the error.
template <class T>
Error FailedWrite(const T& value) {
  // Starting with content shows that a failure removes just what the call itself added, rather
  // than clearing the output.
  std::string text = "kept";
  Error error = AppendJson(value, text);
  EXPECT_EQ(text, "kept");
  Bytes bytes = {'k'};
  // The byte output must fail with an equal error, not merely fail.
  EXPECT_EQ(AppendJson(value, bytes), error);
  EXPECT_EQ(bytes, Bytes{'k'});
  return error;
}

TEST(AppendJson, FailuresLeaveTheOutputAsItWas) {
  const double inf = std::numeric_limits<double>::infinity();
  // Puts the infinity inside an optional inside a record, so the failure comes after the opening
  // brace and the Greeting member.
  Reply infinite_score;
  infinite_score.Score = inf;
  const struct {
    Error error;
    std::string_view message;
    std::string_view type;
  } cases[] = {
      {FailedWrite(std::numeric_limits<double>::quiet_NaN()), "json: unsupported value: NaN",
       "UnsupportedValueError"},
      {FailedWrite(inf), "json: unsupported value: +Inf", "UnsupportedValueError"},
      {FailedWrite(-std::numeric_limits<float>::infinity()), "json: unsupported value: -Inf",
       "UnsupportedValueError"},
      {FailedWrite(std::vector<double>{1, 2, -inf}), "json: unsupported value: -Inf",
       "UnsupportedValueError"},
      {FailedWrite(infinite_score), "json: unsupported value: +Inf", "UnsupportedValueError"},
      {FailedWrite(RawJson{}), "unexpected end of JSON input", "SyntaxError"},
      {FailedWrite(RawJson{"[1,]"}), "invalid character ']' looking for beginning of value", "SyntaxError"},
      {FailedWrite(std::map<std::string, RawJson>{{"a", {"1"}}, {"b", {"{"}}}),
       "unexpected end of JSON input", "SyntaxError"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.type_name(), c.type);
  }
}

// Doubles are written as std::to_chars writes them, through a quicker path
// for short decimals: both must give the same text.
TEST(AppendJson, DoublesAreWrittenAsToCharsWritesThem) {
  // A failed ASSERT returns from this lambda alone; the loops that call it carry on with the next
  // value.
  const auto expect_to_chars_text = [](double value) {
    // Ample room: the longest shortest form of a double, such as -1.7976931348623157e+308, takes
    // 24 characters.
    char expected[64];
    const auto end = std::to_chars(expected, expected + sizeof(expected), value).ptr;
    std::string text;
    ASSERT_TRUE(AppendJson(value, text).ok());
    ASSERT_EQ(text, std::string_view(expected, static_cast<std::size_t>(end - expected))) << value;
  };
  // Each power is exact as a double. The random part below picks by % 7, which must stay equal to
  // the number of entries.
  constexpr double kPowers[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
  for (double power : kPowers) {
    for (std::int64_t k = -3000; k <= 3000; ++k) expect_to_chars_text(static_cast<double>(k) / power);
    // Runs through 1, 10, 73, 514 and so on, reaching up to 15 digits in few steps. The last step
    // stays below 8e15, so k cannot overflow.
    for (std::int64_t k = 1; k <= 1'000'000'000'000'000; k = k * 7 + 3) {
      expect_to_chars_text(static_cast<double>(k) / power);
      expect_to_chars_text(-static_cast<double>(k) * power);
    }
  }
  // Values around changes of notation or digit count; each is tried with its nearest neighbours
  // below and above, where a wrong limit or rounding would show.
  for (double edge :
       {1e-3, 9.999e-4, 1e15, 999999999999999.9, 1e15 - 1, 1e4, 1e5, 12e4, 123e5, 0.30000000000000004,
        0.1 + 0.2, 1.0 / 3, 2.0 / 3, 4503599627370496.5, 1e14 + 0.5, 1e14 + 0.25}) {
    expect_to_chars_text(edge);
    expect_to_chars_text(std::nextafter(edge, 0));
    expect_to_chars_text(std::nextafter(edge, 1e300));
  }
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 random(13);
  for (int i = 0; i < 200'000; ++i) {
    // Random bits cover all exponents and signs. Infinities and NaN also turn up and are skipped,
    // because AppendJson refuses them.
    const double value = std::bit_cast<double>(random());
    if (std::isfinite(value)) expect_to_chars_text(value);
    // Values with few digits, where the quick path applies.
    expect_to_chars_text(static_cast<double>(random() % 100'000'000) / kPowers[random() % 7]);
  }
}

TEST(AppendJson, WrittenValuesDecodeBackTheSame) {
  Reply reply;
  reply.Greeting = "Hello, \xc3\xa9t\xc3\xa9 <&> \"\\\x01";
  reply.Score = 0.30000000000000004;
  reply.Points = {{1, 2}, {-3, 4}};
  // Covers the lowest int64, an empty key and an empty list.
  reply.Series = {{"a", {std::numeric_limits<std::int64_t>::min(), 0}}, {"", {}}};
  reply.Flags = {true, false};
  reply.Origin = Point{};
  // Would change if decoding went through a double, which rounds 2^64 - 1 up to 2^64.
  reply.Big = std::numeric_limits<std::uint64_t>::max();
  reply.Ratio = 1.0f / 3;
  reply.Extra.text = R"({"deep":[1,{"x":null}]})";
  const std::string text = Written(reply);
  Reply decoded;
  // Removes the default {} so that the text compared below can come only from decoding.
  decoded.Extra.text.clear();
  ASSERT_TRUE(DecodeJson(text, decoded).ok()) << text;
  EXPECT_TRUE(decoded == reply) << text;
  EXPECT_EQ(Written(decoded), text);
}

}  // namespace
}  // namespace fnrt::json
