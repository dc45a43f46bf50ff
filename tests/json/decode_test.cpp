/*
 * Decodes JSON texts into described records, containers and scalars, and checks both the values
 * left behind and the exact error text. The record types come first in their own namespace, each
 * with a description giving the names that keys are matched against and that error paths print.
 * Two large tables drive most checks: one compares a whole Event after decoding, the other looks
 * only at messages from an Order. Mismatches are mostly recorded while decoding goes on, but a
 * number where none is wanted stops it, and a syntax error leaves the target untouched. The
 * remaining tests cover check-only decoding, signed zeros, top-level kinds, type names and the
 * depth limit.
 */
#include "fnrt/json/decode.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fnrt/base/record.h"
#include "fnrt/json/raw_json.h"
#include "fnrt/json/type_name.h"

namespace json_test {

struct Inner {
  std::string Name;
  std::int32_t Count = 0;
  // Needed by Event's own defaulted comparison, which compares its Inner members, lists and
  // optionals.
  friend bool operator==(const Inner&, const Inner&) = default;
};
// The second argument is the name shown in messages, as in "list of Inner"; the field names serve
// both as JSON keys and as parts of error paths.
FN_RECORD_DESCRIPTION(Inner, "Inner", "json_test", Field{"Name", &T::Name}, Field{"Count", &T::Count})

struct Event {
  // Not empty, so a field that was left alone can be told from one that was cleared.
  std::string Text = "default";
  bool Flag = false;
  // The narrow integers make range errors easy to reach: 128 is already too large here, and -1 is
  // too small for the unsigned one below.
  std::int8_t I8 = 0;
  std::uint8_t U8 = 0;
  std::int64_t I64 = 0;
  std::uint64_t U64 = 0;
  float F = 0;
  double D = 0;
  Inner Nested;
  std::vector<Inner> List;
  // Has a fixed length, so a JSON array with fewer or more than two elements is a mismatch and
  // leaves both at 0.
  std::array<std::int32_t, 2> Pair{};
  std::map<std::string, std::int32_t> Counts;
  // An optional adds nothing to a type name: a mismatch here says int32.
  std::optional<std::int32_t> Maybe;
  std::optional<Inner> MaybeInner;
  fnrt::json::RawJson Raw;
  std::string lower_name;
  // Lets a case compare the whole event at once, so a change to a field the case does not mention
  // fails too.
  friend bool operator==(const Event&, const Event&) = default;
};
FN_RECORD_DESCRIPTION(Event, "Event", "json_test", Field{"Text", &T::Text}, Field{"Flag", &T::Flag},
                      Field{"I8", &T::I8}, Field{"U8", &T::U8}, Field{"I64", &T::I64}, Field{"U64", &T::U64},
                      Field{"F", &T::F}, Field{"D", &T::D}, Field{"Nested", &T::Nested},
                      Field{"List", &T::List}, Field{"Pair", &T::Pair}, Field{"Counts", &T::Counts},
                      Field{"Maybe", &T::Maybe}, Field{"MaybeInner", &T::MaybeInner}, Field{"Raw", &T::Raw},
                      Field{"lower_name", &T::lower_name})

// The order of a shop, as an author would describe it.
struct Address {
  std::string city;
  std::int32_t zip = 0;
};
FN_RECORD_DESCRIPTION(Address, "Address", "json_test", Field{"city", &T::city}, Field{"zip", &T::zip})

struct Order {
  Address ship_to;
  std::vector<std::string> items;
  std::map<std::string, std::int32_t> quantities;
  std::int32_t quantity = 0;
  // Two levels of lists give paths with two indexes, such as stops[1][1].city.
  std::vector<std::vector<Address>> stops;
  // A map of optional records: the optional leaves no trace in the path, so a bad zip reads
  // by_name["home"].zip.
  std::unordered_map<std::string, std::optional<Address>> by_name;
  std::array<double, 2> where{};
};
FN_RECORD_DESCRIPTION(Order, "Order", "json_test", Field{"ship_to", &T::ship_to}, Field{"items", &T::items},
                      Field{"quantities", &T::quantities}, Field{"quantity", &T::quantity},
                      Field{"stops", &T::stops}, Field{"by_name", &T::by_name}, Field{"where", &T::where})

// A record that holds a list of itself.
struct Tree {
  // Each tree adds two levels of nesting to the JSON, its object and this array, which is what the
  // depth test counts on.
  std::vector<Tree> Kids;
};
FN_RECORD_DESCRIPTION(Tree, "Tree", "json_test", Field{"Kids", &T::Kids})

}  // namespace json_test

namespace fnrt::json {
namespace {

using json_test::Address;
using json_test::Event;
using json_test::Inner;
using json_test::Order;
using json_test::Tree;

// A JSON event, what decoding it leaves in a default Event (as the changes
// made to one), and the error (empty message: none).
struct EventCase {
  std::string_view text;
  // A plain function pointer is enough because the lambdas capture nothing. It edits a default
  // Event, so a case states only what differs.
  void (*expect)(Event&);
  // For several mismatches this is the first one recorded, unless a later one stops decoding. With
  // {"Flag":"x","Nested":{"Name":7},"Text":"y"} the number replaces the recorded Flag error, and
  // Text is not reached.
  std::string_view message;
  // Ignored when the message is empty; a success is expected to have an empty type name.
  std::string_view type = "UnmarshalTypeError";
};

// Also fits cases where a later value undoes an earlier one, such as a filled list followed by an
// empty one.
void Unchanged(Event&) {}

TEST(DecodeJson, EventsByTheTable) {
  const EventCase cases[] = {
      // Fields decoded; missing ones keep their values; unknown ones are skipped unchecked.
      {"{}", Unchanged, ""},
      {"null", Unchanged, ""},
      {R"({"Text":"hi","Flag":true,"I64":-5,"D":2.5,"Nested":{"Name":"n","Count":3}})",
       [](Event& e) {
         e.Text = "hi";
         e.Flag = true;
         e.I64 = -5;
         e.D = 2.5;
         e.Nested = {"n", 3};
       },
       ""},
      {R"({"zzz":{"a":[1,"]}\"",{}]},"Text":"x","Zzz":5})", [](Event& e) { e.Text = "x"; }, ""},
      // Keys match exactly or under simple case folding; U+017F is an s.
      {R"({"text":"a","FLAG":true,"LOWER_NAME":"b","nested":{"count":1},"COUNT\u017f":{"a":1}})",
       [](Event& e) {
         e.Text = "a";
         e.Flag = true;
         e.lower_name = "b";
         e.Nested.Count = 1;
         e.Counts = {{"a", 1}};
       },
       ""},
      // A field given twice is decoded twice; maps merge; lists are replaced.
      {R"({"Text":"a","Text":"b"})", [](Event& e) { e.Text = "b"; }, ""},
      {R"({"Counts":{"a":1,"b":2},"Counts":{"b":3}})",
       [](Event& e) {
         // The second object overwrites "b" and adds to the map without clearing it, so "a" from
         // the first one remains.
         e.Counts = {{"a", 1}, {"b", 3}};
       },
       ""},
      {R"({"List":[{"Name":"a"},{"Count":2}]})",
       [](Event& e) {
         // Each element starts from a default Inner, so a field missing in the second does not
         // take over the first one's value.
         e.List = {{"a", 0}, {"", 2}};
       },
       ""},
      {R"({"List":[{"Name":"a"}],"List":[]})", Unchanged, ""},
      {R"({"Nested":{"Name":"a"},"Nested":{"Count":2}})",
       [](Event& e) {
         // The second object is decoded into the same Inner, so the Name from the first survives.
         // A record merges field by field, unlike a list.
         e.Nested = {"a", 2};
       },
       ""},
      // null: non-optionals unchanged, optionals empty, map entries default, raw text "null".
      {R"({"Text":null,"I64":null,"Nested":null,"List":null,"Pair":null,"Counts":null})", Unchanged, ""},
      {R"({"Counts":{"a":5},"Counts":{"a":null}})",
       [](Event& e) {
         // A null entry becomes the default and does not keep the earlier 5, whereas a null for a
         // plain field leaves it alone.
         e.Counts = {{"a", 0}};
       },
       ""},
      {R"({"Maybe":3})", [](Event& e) { e.Maybe = 3; }, ""},
      {R"({"Maybe":3,"Maybe":null})", Unchanged, ""},
      {R"({"MaybeInner":{"Name":"n"}})",
       [](Event& e) {
         e.MaybeInner = Inner{"n", 0};
       },
       ""},
      {R"({"Raw":null})", [](Event& e) { e.Raw.text = "null"; }, ""},
      {R"({"Raw": [1, {"a" : "]"}] , "Flag":true})",
       [](Event& e) {
         // The spaces inside the value are kept and those around it dropped. The "]" within the
         // string must not be taken for the end of the array.
         e.Raw.text = R"([1, {"a" : "]"}])";
         e.Flag = true;
       },
       ""},
      // Fixed arrays take exactly their length.
      {R"({"Pair":[1,2]})",
       [](Event& e) {
         e.Pair = {1, 2};
       },
       ""},
      {R"({"Pair":[1],"Flag":true})", [](Event& e) { e.Flag = true; },
       "json: cannot unmarshal array into field Event.Pair of type array of 2 int32"},
      {R"({"Pair":[1,2,3]})", Unchanged,
       "json: cannot unmarshal array into field Event.Pair of type array of 2 int32"},
      // Integers at their limits, and numbers they cannot hold.
      {R"({"I8":-128,"U8":255,"I64":-9223372036854775808,"U64":18446744073709551615})",
       [](Event& e) {
         // Each value is the last one that fits its type. The lowest int64 has no positive
         // counterpart in that type, so its digits cannot be converted first and negated
         // afterwards.
         e.I8 = -128;
         e.U8 = 255;
         e.I64 = INT64_MIN;
         e.U64 = UINT64_MAX;
       },
       ""},
      {R"({"I64":9223372036854775807,"U8":-0})", [](Event& e) { e.I64 = INT64_MAX; }, ""},
      {R"({"I8":128})", Unchanged,
       "json: cannot unmarshal number 128 into field Event.I8 of type int8: out of range for int8"},
      {R"({"I8":-129})", Unchanged,
       "json: cannot unmarshal number -129 into field Event.I8 of type int8: out of range for int8"},
      {R"({"U8":256})", Unchanged,
       "json: cannot unmarshal number 256 into field Event.U8 of type uint8: out of range for uint8"},
      {R"({"U8":-1})", Unchanged,
       "json: cannot unmarshal number -1 into field Event.U8 of type uint8: out of range for uint8"},
      {R"({"I64":9223372036854775808})", Unchanged,
       "json: cannot unmarshal number 9223372036854775808 into field Event.I64 of type int64: out of range "
       "for "
       "int64"},
      {R"({"U64":18446744073709551616})", Unchanged,
       "json: cannot unmarshal number 18446744073709551616 into field Event.U64 of type uint64: out of range "
       "for uint64"},
      {R"({"I64":1.0})", Unchanged,
       "json: cannot unmarshal number 1.0 into field Event.I64 of type int64: a fraction"},
      {R"({"I64":1e2})", Unchanged,
       "json: cannot unmarshal number 1e2 into field Event.I64 of type int64: an exponent"},
      // A number an integer or a float refuses is recorded, and decoding goes on.
      {R"({"I8":300,"Text":"after"})", [](Event& e) { e.Text = "after"; },
       "json: cannot unmarshal number 300 into field Event.I8 of type int8: out of range for int8"},
      {R"({"Maybe":1.5,"Flag":true})", [](Event& e) { e.Flag = true; },
       "json: cannot unmarshal number 1.5 into field Event.Maybe of type int32: a fraction"},
      // Floats: the nearest value; too small is zero; too large is refused.
      {R"({"F":0.1,"D":1.7976931348623157e308})",
       [](Event& e) {
         // The expected value is the float nearest to 0.1, not the double.
         e.F = 0.1f;
         e.D = 1.7976931348623157e308;
       },
       ""},
      {R"({"D":-1e-400,"F":1e-50})", Unchanged, ""},
      {R"({"D":1e400})", Unchanged,
       "json: cannot unmarshal number 1e400 into field Event.D of type double: out of range for double"},
      {R"({"F":3.5e38})", Unchanged,
       "json: cannot unmarshal number 3.5e38 into field Event.F of type float: out of range for float"},
      // Wrong kinds are recorded; the first one recorded is the result.
      {R"({"I64":true})", Unchanged, "json: cannot unmarshal bool into field Event.I64 of type int64"},
      {R"({"D":"1"})", Unchanged, "json: cannot unmarshal string into field Event.D of type double"},
      {R"({"Flag":"true","I64":true})", Unchanged,
       "json: cannot unmarshal string into field Event.Flag of type bool"},
      {R"({"Maybe":"x"})", Unchanged, "json: cannot unmarshal string into field Event.Maybe of type int32"},
      {R"({"Counts":[1]})", Unchanged,
       "json: cannot unmarshal array into field Event.Counts of type map of string to int32"},
      {R"({"List":{}})", Unchanged,
       "json: cannot unmarshal object into field Event.List of type list of Inner"},
      {R"({"MaybeInner":[]})", Unchanged,
       "json: cannot unmarshal array into field Event.MaybeInner of type Inner"},
      // A wrong kind in a nested field names its path from the root; decoding goes on.
      {R"({"Nested":{"Name":true,"Count":4},"Flag":true})",
       [](Event& e) {
         // The wrong Name is recorded and skipped as a whole, so the Count beside it and the Flag
         // after the object are still decoded.
         e.Nested.Count = 4;
         e.Flag = true;
       },
       "json: cannot unmarshal bool into field Event.Nested.Name of type string"},
      {R"({"List":[{"Name":"a"},{"Name":["x"]}]})",
       [](Event& e) {
         // The second element exists even though its only field was refused; it stays a default
         // Inner.
         e.List = {{"a", 0}, {}};
       },
       "json: cannot unmarshal array into field Event.List[1].Name of type string"},
      // Map entries by their keys, list elements by their indexes.
      {R"({"Counts":{"a":"x"}})",
       [](Event& e) {
         // The entry is made before its value is known to fit, so a refused value leaves the key
         // with 0.
         e.Counts = {{"a", 0}};
       },
       "json: cannot unmarshal string into field Event.Counts[\"a\"] of type int32"},
      {R"({"Counts":{"a":1,"b":"x"}})",
       [](Event& e) {
         e.Counts = {{"a", 1}, {"b", 0}};
       },
       "json: cannot unmarshal string into field Event.Counts[\"b\"] of type int32"},
      {R"({"List":[{"Name":"a"},"b"]})",
       [](Event& e) {
         e.List = {{"a", 0}, {}};
       },
       "json: cannot unmarshal string into field Event.List[1] of type Inner"},
      // A number where no number is wanted stops decoding at once.
      {R"({"Text":5,"Flag":true})", Unchanged,
       "json: cannot unmarshal number into field Event.Text of type string"},
      {R"({"Flag":"x","Nested":{"Name":7},"Text":"y"})", Unchanged,
       "json: cannot unmarshal number into field Event.Nested.Name of type string"},
      {R"({"Pair":7,"Text":"y"})", Unchanged,
       "json: cannot unmarshal number into field Event.Pair of type array of 2 int32"},
      {R"({"Counts":{"a":1,"b":2},"Counts":{"c":[]},"Text":"y"})",
       [](Event& e) {
         // The second object keeps "a" and "b" and adds "c" with 0. Text is still decoded, because
         // an array in the wrong place is recorded and does not stop decoding as a number would.
         e.Counts = {{"a", 1}, {"b", 2}, {"c", 0}};
         e.Text = "y";
       },
       "json: cannot unmarshal array into field Event.Counts[\"c\"] of type int32"},
      // The top level.
      {"[]", Unchanged, "json: cannot unmarshal array into value of type Event"},
      {"-1.5", Unchanged, "json: cannot unmarshal number into value of type Event"},
      // An ill-formed text decodes nothing.
      {R"({"Text":"a",})", Unchanged,
       "invalid character '}' looking for beginning of object key string at line 1, column 13 (byte 12)",
       "SyntaxError"},
      {R"({"Text":"a")", Unchanged, "unexpected end of JSON input at line 1, column 12 (byte 11)",
       "SyntaxError"},
  };
  for (const EventCase& c : cases) {
    // Both events start as defaults, so an ill-formed text must leave "default" in Text. This
    // holds even for {"Text":"a",}, where the error comes after a complete field.
    Event decoded;
    const Error error = DecodeJson(c.text, decoded);
    Event expected;
    c.expect(expected);
    EXPECT_TRUE(decoded == expected) << c.text;
    EXPECT_EQ(error.message(), c.message) << c.text;
    // The type name must be empty exactly when no message is expected.
    EXPECT_EQ(error.type_name(), c.message.empty() ? "" : c.type) << c.text;
  }
}

// What an author reads when an event does not fit: the path from the root,
// why a number does not fit, the byte a syntax error stands at.
TEST(DecodeJson, ErrorsSayWhereAndWhy) {
  const struct {
    std::string_view text;
    std::string_view message;
    // The syntax cases name their type; the others rely on this default.
    std::string_view type = "UnmarshalTypeError";
  } cases[] = {
      {R"({"ship_to":{"zip":"1000"}})",
       "json: cannot unmarshal string into field Order.ship_to.zip of type int32"},
      {R"({"items":["a","b",3]})", "json: cannot unmarshal number into field Order.items[2] of type string"},
      {R"({"quantities":{"tea":"two"}})",
       R"(json: cannot unmarshal string into field Order.quantities["tea"] of type int32)"},
      // The mismatch in a later entry or element, past commas, keeps its path.
      {R"({"quantities":{"tea":1,"cake":{}},"items":["a",true]})",
       R"(json: cannot unmarshal object into field Order.quantities["cake"] of type int32)"},
      {R"({"stops":[[],[{"zip":1},{"city":5}]]})",
       "json: cannot unmarshal number into field Order.stops[1][1].city of type string"},
      {R"({"by_name":{"home":{"zip":[]}}})",
       R"(json: cannot unmarshal array into field Order.by_name["home"].zip of type int32)"},
      {R"({"where":[1,true]})", "json: cannot unmarshal bool into field Order.where[1] of type double"},
      {R"({"where":[1]})", "json: cannot unmarshal array into field Order.where of type array of 2 double"},
      // A key is written as a JSON string; a key matched by case folding by its declared name.
      {R"({"Quantities":{"a\"b\u0001<":"x"}})",
       R"(json: cannot unmarshal string into field Order.quantities["a\"b\u0001\u003c"] of type int32)"},
      // Numbers an integer refuses, with the number and why.
      {R"({"quantity":1.5})",
       "json: cannot unmarshal number 1.5 into field Order.quantity of type int32: a fraction"},
      {R"({"quantity":2147483648})",
       "json: cannot unmarshal number 2147483648 into field Order.quantity of type int32: out of range for "
       "int32"},
      {R"({"quantity":-2147483649})",
       "json: cannot unmarshal number -2147483649 into field Order.quantity of type int32: out of range for "
       "int32"},
      {R"({"quantity":99999999999999999999})",
       "json: cannot unmarshal number 99999999999999999999 into field Order.quantity of type int32: out of "
       "range for int32"},
      {R"({"quantity":2e1})",
       "json: cannot unmarshal number 2e1 into field Order.quantity of type int32: an exponent"},
      {R"({"quantity":1.5e3})",
       "json: cannot unmarshal number 1.5e3 into field Order.quantity of type int32: a fraction"},
      {R"({"ship_to":{"zip":7.0}})",
       "json: cannot unmarshal number 7.0 into field Order.ship_to.zip of type int32: a fraction"},
      {R"({"quantities":{"tea":3000000000}})",
       R"(json: cannot unmarshal number 3000000000 into field Order.quantities["tea"] of type int32: out of range for int32)"},
      {R"({"where":[0,1e999]})",
       "json: cannot unmarshal number 1e999 into field Order.where[1] of type double: out of range for "
       "double"},
      // The root.
      {"[]", "json: cannot unmarshal array into value of type Order"},
      {"7", "json: cannot unmarshal number into value of type Order"},
      // Syntax errors: the offset from 0 of the byte named, or of the end.
      {"x", "invalid character 'x' looking for beginning of value at line 1, column 1 (byte 0)",
       "SyntaxError"},
      {R"({"items":})", "invalid character '}' looking for beginning of value at line 1, column 10 (byte 9)",
       "SyntaxError"},
      {R"({"items":[1,)", "unexpected end of JSON input at line 1, column 13 (byte 12)", "SyntaxError"},
      {R"({"items":["a" "b"]})", "invalid character '\"' after array element at line 1, column 15 (byte 14)",
       "SyntaxError"},
      {"{\"quantity\":1.}",
       "invalid character '}' after decimal point in numeric literal at line 1, column 15 (byte 14)",
       "SyntaxError"},
      {"{\"quantity\":1.",
       "invalid character ' ' after decimal point in numeric literal at line 1, column 15 (byte 14)",
       "SyntaxError"},
      {R"({"items":["a")", "unexpected end of JSON input at line 1, column 14 (byte 13)", "SyntaxError"},
      {"", "unexpected end of JSON input at line 1, column 1 (byte 0)", "SyntaxError"},
      // Lines end at newlines; a column counts characters, so "é" is one.
      {"{\n  \"items\": [\n    \"a\",\n    x\n  ]\n}",
       "invalid character 'x' looking for beginning of value at line 4, column 5 (byte 28)", "SyntaxError"},
      {"{\"items\":\n[\"\xC3\xA9\" 1]}",
       "invalid character '1' after array element at line 2, column 6 (byte 16)", "SyntaxError"},
      {"{\"items\":[\n", "unexpected end of JSON input at line 2, column 1 (byte 11)", "SyntaxError"},
      {"\n\n", "unexpected end of JSON input at line 3, column 1 (byte 2)", "SyntaxError"},
  };
  for (const auto& c : cases) {
    Order order;
    const Error error = DecodeJson(c.text, order);
    EXPECT_EQ(error.message(), c.message) << c.text;
    EXPECT_EQ(error.type_name(), c.type) << c.text;
  }

  // Below a root that is no record, the path starts at "value".
  std::map<std::string, std::vector<Address>> by_city;
  // The optional-free map has no record name to begin with, but below it zip is still joined with
  // a dot, giving value["Oslo"][1].zip.
  EXPECT_EQ(DecodeJson(R"({"Oslo":[{"zip":1},{"zip":"2"}]})", by_city).message(),
            R"(json: cannot unmarshal string into value["Oslo"][1].zip of type int32)");
  // An optional root is looked through: the path begins with Order, not with "value".
  std::optional<Order> maybe;
  EXPECT_EQ(DecodeJson(R"({"items":[1]})", maybe).message(),
            "json: cannot unmarshal number into field Order.items[0] of type string");
}

// Checking only walks as decoding does, to the same result and the same
// paths in its mismatches, and keeps no text, entry or element.
TEST(DecodeJson, CheckOnlyGivesTheSameResultAndKeepsNothing) {
  // One text that fits, several with mismatches of different kinds and depths, and one cut short,
  // so each way out of the decoder is compared.
  const std::string_view texts[] = {
      R"({"ship_to":{"city":"Oslo","zip":1},"items":["a","b"],"quantities":{"tea":2}})",
      R"({"quantities":{"tea":1,"cake":{}},"items":["a",true]})",
      R"({"by_name":{"home":{"city":7}},"stops":[[{"city":"x"}]]})",
      R"({"items":["a",3]})",
      R"({"quantity":1.5,"where":[1,2,3]})",
      R"({"items":[)",
  };
  for (const std::string_view text : texts) {
    json_test::Order decoded;
    json_test::Order checked;
    const Error want = DecodeJson(text, decoded);
    // Uses a separate target, so nothing left by the full decode can hide what this one stores.
    const Error got = DecodeJson(text, checked, {.check_only = true});
    // The paths hold indexes and keys, so equal messages show that the position is tracked even
    // though no element or entry is kept.
    EXPECT_EQ(got.message(), want.message()) << text;
    EXPECT_EQ(got.type_name(), want.type_name()) << text;
    // Covers strings and containers only; the numbers quantity and where are not looked at.
    EXPECT_TRUE(checked.ship_to.city.empty() && checked.items.empty() && checked.quantities.empty() &&
                checked.stops.empty() && checked.by_name.empty())
        << text;
  }
}

// Comparing with == cannot see this, because -0.0 equals 0.0, so the event table accepts -1e-400
// as unchanged. The sign bit has to be read directly.
TEST(DecodeJson, NegativeZeroAndUnderflowKeepTheSign) {
  Event event;
  ASSERT_TRUE(DecodeJson(R"({"D":-1e-400,"F":-0.0})", event).ok());
  EXPECT_TRUE(std::signbit(event.D));
  EXPECT_TRUE(std::signbit(event.F));
}

TEST(DecodeJson, EveryKindDecodesAtTheTopLevel) {
  // Starts filled, so the result also shows that a list is replaced and not appended to.
  std::vector<std::int32_t> list = {9};
  EXPECT_TRUE(DecodeJson(" [1, 2 ,3] ", list).ok());
  EXPECT_EQ(list, (std::vector<std::int32_t>{1, 2, 3}));

  std::map<std::string, std::vector<std::string>> map;
  EXPECT_TRUE(DecodeJson(R"({"a":["x","y"],"b":[]})", map).ok());
  EXPECT_EQ(map, (std::map<std::string, std::vector<std::string>>{{"a", {"x", "y"}}, {"b", {}}}));

  std::unordered_map<std::string, bool> flags;
  EXPECT_TRUE(DecodeJson(R"({"on":true,"off":false})", flags).ok());
  EXPECT_EQ(flags, (std::unordered_map<std::string, bool>{{"on", true}, {"off", false}}));

  // This vector packs its elements as bits, so no bool reference can be bound to one and elements
  // cannot be decoded in place as in other vectors. The null gives false.
  std::vector<bool> bits;
  EXPECT_TRUE(DecodeJson("[true,null,false,true]", bits).ok());
  EXPECT_EQ(bits, (std::vector<bool>{true, false, false, true}));

  // Starts with a value so that null visibly empties it; the next text then has to create the
  // value again.
  std::optional<std::string> text = "was";
  EXPECT_TRUE(DecodeJson("null", text).ok());
  EXPECT_FALSE(text.has_value());
  EXPECT_TRUE(DecodeJson(R"("\u00e9")", text).ok());
  // The escape for one character becomes its two UTF-8 bytes.
  EXPECT_EQ(text, "\xc3\xa9");

  std::int32_t number = 4;
  // Null leaves a plain number as it was, unlike the optional above.
  EXPECT_TRUE(DecodeJson("null", number).ok());
  EXPECT_EQ(number, 4);
  EXPECT_EQ(DecodeJson("1.5", number).message(),
            "json: cannot unmarshal number 1.5 into value of type int32: a fraction");
  // Both elements are arrays where integers are wanted; the first one recorded is reported.
  EXPECT_EQ(DecodeJson("[[1],[2,\"x\"]]", list).message(),
            "json: cannot unmarshal array into value[0] of type int32");

  // The string at value[1][1] is recorded first, but the bare 3 at value[2] stands where a list is
  // wanted, so it stops decoding and takes over the result.
  std::vector<std::vector<std::int32_t>> nested;
  EXPECT_EQ(DecodeJson("[[1],[2,\"x\"],3]", nested).message(),
            "json: cannot unmarshal number into value[2] of type list of int32");

  RawJson raw;
  EXPECT_TRUE(DecodeJson(" \n{\"a\": [1]}\t", raw).ok());
  // Whitespace around the value is dropped, while the space inside it stays.
  EXPECT_EQ(raw.text, "{\"a\": [1]}");
}

TEST(DecodeJson, TypeNamesArePlainWords) {
  EXPECT_EQ(kTypeName<std::string>, "string");
  EXPECT_EQ(kTypeName<bool>, "bool");
  // Names follow width and signedness, not the C++ spelling, so signed char reads int8 and long
  // long int64.
  EXPECT_EQ(kTypeName<signed char>, "int8");
  EXPECT_EQ(kTypeName<unsigned short>, "uint16");
  EXPECT_EQ(kTypeName<long long>, "int64");
  EXPECT_EQ(kTypeName<float>, "float");
  EXPECT_EQ(kTypeName<double>, "double");
  EXPECT_EQ(kTypeName<RawJson>, "raw JSON");
  // Optionals are invisible in names, here and as a map's value below.
  EXPECT_EQ(kTypeName<std::optional<Inner>>, "Inner");
  // The extra parentheses keep the commas of the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((kTypeName<std::map<std::string, std::vector<std::array<std::uint32_t, 12>>>>),
            "map of string to list of array of 12 uint32");
  // Ordered and unordered maps share the same words. Tree is printed by its described name, which
  // also keeps the name of a type containing itself finite.
  EXPECT_EQ((kTypeName<std::unordered_map<std::string, std::optional<Tree>>>), "map of string to Tree");
}

// n trees, each the only kid of the one around it: 2n - 1 levels.
std::string NestedTrees(std::size_t n) {
  // Both loops start at 1, leaving the innermost tree to the "{}" between them. For n = 3 the text
  // is {"Kids":[{"Kids":[{}]}]}: three objects and two arrays, five levels.
  std::string text;
  for (std::size_t i = 1; i < n; ++i) text += R"({"Kids":[)";
  text += "{}";
  for (std::size_t i = 1; i < n; ++i) text += "]}";
  return text;
}

// Follows the first kid of each tree, which is enough for the single chain built above. A lone
// tree has depth 1.
std::size_t Depth(const Tree& tree) {
  std::size_t depth = 1;
  for (const Tree* t = &tree; !t->Kids.empty(); t = &t->Kids[0]) ++depth;
  return depth;
}

TEST(DecodeJson, RecursiveTypesStopAtTheDepthLimit) {
  // Ties the counts and the literal message below to the constant. At a limit of 1000, 500 trees
  // make 999 levels and fit, while 501 make 1001 and do not.
  static_assert(kMaxDecodeDepth == 1000);
  Tree tree;
  ASSERT_TRUE(DecodeJson(NestedTrees(500), tree).ok());
  EXPECT_EQ(Depth(tree), 500u);

  // The first size is just past the limit. The second would need about two million levels, so the
  // decoder has to give up at the limit and not follow the nesting to its end.
  for (std::size_t n : {501u, 1'000'000u}) {
    Tree deep;
    const Error error = DecodeJson(NestedTrees(n), deep);
    EXPECT_EQ(error.message(), "json: value nests more than 1000 levels deep") << n;
    EXPECT_EQ(error.type_name(), kNestingDepthErrorType) << n;
  }
  // Values skipped or kept raw cost no depth.
  Event event;
  // "x" names no field and is skipped, and Raw keeps its text. Each holds 199,999 levels, far
  // above the limit, and must still succeed.
  EXPECT_TRUE(
      DecodeJson("{\"x\":" + NestedTrees(100'000) + ",\"Raw\":" + NestedTrees(100'000) + "}", event).ok());
}

}  // namespace
}  // namespace fnrt::json
