// The JSON keys of records: named per member, made by a naming rule, both
// ways; and strict decoding beside the default, with its exact texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fnrt/base/record.h"
#include "fnrt/json/decode.h"
#include "fnrt/json/record_rules.h"
#include "fnrt/json/write.h"

namespace keys_test {

using fnrt::base::kRequired;
using fnrt::json::KeyNaming;

// One shape under each naming rule: words split at "_", at a capital after
// a lower-case letter, and before the last capital of a run; a trailing "_"
// dropped.
#define KEYS_TEST_RECORD(Type, rule)                                 \
  struct Type {                                                      \
    std::string ship_to;                                             \
    std::int32_t lineItems = 0;                                      \
    bool HTTPServer = false;                                         \
    std::string id_;                                                 \
    std::string zip;                                                 \
    friend bool operator==(const Type&, const Type&) = default;      \
  };                                                                 \
  FN_RECORD(Type, ship_to, lineItems, HTTPServer, id_, (zip, "ZIP")) \
  FN_JSON_RULES(Type, {.keys = rule})

KEYS_TEST_RECORD(AsDeclared, KeyNaming::kAsDeclared);
KEYS_TEST_RECORD(Camel, KeyNaming::kCamelCase);
KEYS_TEST_RECORD(Pascal, KeyNaming::kPascalCase);
KEYS_TEST_RECORD(Kebab, KeyNaming::kKebabCase);
KEYS_TEST_RECORD(Snake, KeyNaming::kSnakeCase);

struct Address {
  std::string zip;
  std::string city;
};
FN_RECORD(Address, (zip, kRequired), city)

}  // namespace keys_test

// The same order, strict and lenient, each under the name "Order".
namespace strict {
struct Order {
  std::string customer;
  keys_test::Address ship_to;
  std::vector<std::string> items;
};
FN_RECORD(Order, (customer, fnrt::base::kRequired), ship_to, items)
FN_JSON_RULES(Order, {.keys = fnrt::json::KeyNaming::kCamelCase, .strict = true})
}  // namespace strict

namespace lenient {
struct Order {
  std::string customer;
  keys_test::Address ship_to;
  std::vector<std::string> items;
};
FN_RECORD(Order, (customer, fnrt::base::kRequired), ship_to, items)
FN_JSON_RULES(Order, {.keys = fnrt::json::KeyNaming::kCamelCase})
}  // namespace lenient

namespace {

using fnrt::json::AppendJson;
using fnrt::json::DecodeJson;

// Writes the value, checks the text, and decodes the text back into it.
template <class T>
void ExpectBothWays(std::string_view text) {
  const T value{"a", 2, true, "x", "z"};
  std::string written;
  ASSERT_TRUE(AppendJson(value, written).ok());
  EXPECT_EQ(written, text);
  T decoded;
  EXPECT_TRUE(DecodeJson(text, decoded).ok()) << text;
  EXPECT_TRUE(decoded == value) << text;
}

TEST(RecordKeys, NamingRulesAndNamedKeysBothWays) {
  using namespace keys_test;
  ExpectBothWays<AsDeclared>(R"({"ship_to":"a","lineItems":2,"HTTPServer":true,"id_":"x","ZIP":"z"})");
  ExpectBothWays<Camel>(R"({"shipTo":"a","lineItems":2,"httpServer":true,"id":"x","ZIP":"z"})");
  ExpectBothWays<Pascal>(R"({"ShipTo":"a","LineItems":2,"HttpServer":true,"Id":"x","ZIP":"z"})");
  ExpectBothWays<Kebab>(R"({"ship-to":"a","line-items":2,"http-server":true,"id":"x","ZIP":"z"})");
  ExpectBothWays<Snake>(R"({"ship_to":"a","line_items":2,"http_server":true,"id":"x","ZIP":"z"})");

  // A mismatch names the member by its key.
  Kebab kebab;
  EXPECT_EQ(DecodeJson(R"({"line-items":"two"})", kebab).message(),
            "json: cannot unmarshal string into field Kebab.line-items of type int32");
}

// Strict decoding and the default, side by side: the same text into the same
// order, once strict and once not. Both refuse a missing required member.
TEST(RecordKeys, StrictAndDefaultDecodingSideBySide) {
  const struct {
    std::string_view text;
    std::string_view strict;  // message, "" when decoded
    std::string_view strict_type;
    std::string_view lenient;
    std::string_view customer = "ada";  // what the lenient order holds once decoded
  } cases[] = {
      {R"({"customer":"ada","shipTo":{"zip":"0150"}})", "", "", ""},
      // Keys in another case, misspelt, or twice.
      {R"({"customer":"ada","shipto":{"zip":"0150"}})", "unknown field shipto in Order", "UnknownFieldError",
       ""},
      {R"({"Customer":"ada"})", "unknown field Customer in Order", "UnknownFieldError", ""},
      {R"({"customer":"ada","custmer":"bob"})", "unknown field custmer in Order", "UnknownFieldError", ""},
      {R"({"customer":"bob","customer":"ada"})", "duplicate field customer in Order", "DuplicateFieldError",
       ""},
      // A required member missing, at the root and below it; null counts as given.
      {R"({"shipTo":{"zip":"0150"}})", "missing field customer in Order", "MissingFieldError",
       "missing field customer in Order", ""},
      {R"({"customer":"ada","shipTo":{"city":"Oslo"}})", "missing field zip in Order.shipTo",
       "MissingFieldError", "missing field zip in Order.shipTo"},
      {R"({"customer":"ada","shipTo":{}})", "missing field zip in Order.shipTo", "MissingFieldError",
       "missing field zip in Order.shipTo"},
      {R"({"customer":null})", "", "", "", ""},
      // Strictness is the record's own: the address takes unknown keys.
      {R"({"customer":"ada","shipTo":{"zip":"0150","floor":3}})", "", "", ""},
      // The first refusal recorded is the result; a number that does not fit
      // still stops at once.
      {R"({"customer":"ada","shipTo":"home","custmer":1})",
       "json: cannot unmarshal string into field Order.shipTo of type Address", "UnmarshalTypeError",
       "json: cannot unmarshal string into field Order.shipTo of type Address"},
      {R"({"custmer":"bob","customer":"ada","items":7})",
       "json: cannot unmarshal number into field Order.items of type list of string", "UnmarshalTypeError",
       "json: cannot unmarshal number into field Order.items of type list of string"},
  };
  for (const auto& c : cases) {
    strict::Order strict_order;
    const fnrt::base::Error strict_error = DecodeJson(c.text, strict_order);
    EXPECT_EQ(strict_error.message(), c.strict) << c.text;
    EXPECT_EQ(strict_error.type_name(), c.strict_type) << c.text;
    lenient::Order lenient_order;
    const fnrt::base::Error lenient_error = DecodeJson(c.text, lenient_order);
    EXPECT_EQ(lenient_error.message(), c.lenient) << c.text;
    if (c.lenient.empty()) {
      EXPECT_EQ(lenient_order.customer, c.customer) << c.text;
    }
  }

  // Below a root that is no record, the record is named by its path.
  std::vector<strict::Order> orders;
  EXPECT_EQ(DecodeJson(R"([{"customer":"ada"},{"items":[]}])", orders).message(),
            "missing field customer in value[1]");
}

}  // namespace
