// Handlers with typed events and results: the event decoded from the payload
// by the JSON reader, the value written by the JSON writer, and the error
// records of both.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "fnrt/base/record.h"
#include "fnrt/invocation/handler_wrapper.h"
#include "fnrt/json/raw_json.h"

namespace fnrt::invocation {
namespace {

using Bytes = messages::Bytes;

struct Address {
  std::string city;
  std::int32_t zip = 0;
};
FN_RECORD(Address, city, zip)

struct Person {
  std::string name = "nobody";
  std::int64_t age = -1;
  std::optional<Address> address;
  std::vector<std::string> tags;
};
FN_RECORD(Person, name, age, address, tags)

struct Reply {
  std::string greeting;
  std::int64_t age = 0;
  std::optional<std::string> city;
  std::vector<std::string> tags;
};
FN_RECORD(Reply, greeting, age, city, tags)

struct NotDescribed {
  int x = 0;
};

// Accepted event and result types.
static_assert(IsAcceptedHandler<Reply(const Person&)>);
static_assert(IsAcceptedHandler<Reply(Person)>);
static_assert(IsAcceptedHandler<std::pair<Reply, Error>(const InvocationContext&, const Person&)>);
static_assert(IsAcceptedHandler<std::tuple<std::vector<int>, Error>(std::map<std::string, double>)>);
static_assert(IsAcceptedHandler<std::optional<bool>(const std::vector<std::optional<std::int64_t>>&)>);
static_assert(IsAcceptedHandler<json::RawJson(std::string_view)>);
static_assert(IsAcceptedHandler<std::int64_t(const std::string&)>);
static_assert(IsAcceptedHandler<Error(const InvocationContext&, std::array<std::int32_t, 2>)>);

// Refused: events the reader cannot decode into, taken the wrong way, and
// results the writer cannot write or returned by reference.
static_assert(!IsAcceptedHandler<Reply(Person&)>);                                  // mutable event
static_assert(!IsAcceptedHandler<Reply(Person&&)>);                                 // moved-from event
static_assert(!IsAcceptedHandler<Reply(const NotDescribed&)>);                      // not decodable
static_assert(!IsAcceptedHandler<Reply(const Person&, const InvocationContext&)>);  // wrong order
static_assert(!IsAcceptedHandler<Reply(const Person&, const Person&)>);             // two events
static_assert(!IsAcceptedHandler<Reply(Bytes)>);                                    // the payload copied
static_assert(!IsAcceptedHandler<NotDescribed(const Person&)>);                     // not writable
static_assert(!IsAcceptedHandler<const Reply&(const Person&)>);                     // a reference
static_assert(!IsAcceptedHandler<std::pair<Reply, int>(const Person&)>);            // error not an Error
static_assert(!IsAcceptedHandler<std::pair<Error, Reply>(const Person&)>);          // error first

Bytes AsBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string AsText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Reply Greet(const Person& person) {
  Reply reply{"Hello, " + person.name, person.age, std::nullopt, person.tags};
  if (person.address) reply.city = person.address->city;
  return reply;
}

struct Expected {
  std::string payload;  // the reply payload; empty when an error is expected
  std::string message;  // the error's message
  std::string type;     // the error's type name
};

Expected Invoke(const HandlerWrapper& wrapper, std::string_view event) {
  InvocationContext context(Deadline::max());
  Bytes out = AsBytes("old");
  const Error error = wrapper(context, AsBytes(event), out);
  if (error) {
    EXPECT_TRUE(out.empty()) << event;
    return {"", error.message(), error.type_name()};
  }
  return {AsText(out), "", ""};
}

void ExpectRuns(const HandlerWrapper& wrapper, const std::vector<std::pair<std::string, Expected>>& cases) {
  for (const auto& [event, want] : cases) {
    const Expected got = Invoke(wrapper, event);
    EXPECT_EQ(got.payload, want.payload) << event;
    EXPECT_EQ(got.message, want.message) << event;
    EXPECT_EQ(got.type, want.type) << event;
  }
}

TEST(TypedHandler, DecodesTheEventAndWritesTheValue) {
  const HandlerWrapper wrapper(Greet);
  ExpectRuns(
      wrapper,
      {
          {R"({"name":"Ada","age":36,"address":{"city":"London","zip":1},"tags":["a","b"]})",
           {R"({"greeting":"Hello, Ada","age":36,"city":"London","tags":["a","b"]})", "", ""}},
          // Keys folded, unknown fields skipped, missing fields left as constructed.
          {R"({"NAME":"Bo","Extra":{"x":[1,2]}})",
           {R"({"greeting":"Hello, Bo","age":-1,"city":null,"tags":[]})", "", ""}},
          // An empty payload leaves the event as constructed; JSON null too.
          {"", {R"({"greeting":"Hello, nobody","age":-1,"city":null,"tags":[]})", "", ""}},
          {"null", {R"({"greeting":"Hello, nobody","age":-1,"city":null,"tags":[]})", "", ""}},
          // Malformed JSON: the reader's syntax error, the handler not called.
          {"x",
           {"", "invalid character 'x' looking for beginning of value at line 1, column 1 (byte 0)",
            "SyntaxError"}},
          {R"({"name":"Ada")",
           {"", "unexpected end of JSON input at line 1, column 14 (byte 13)", "SyntaxError"}},
          // A wrong kind in a nested field, named by its path from the event's root.
          {R"({"address":{"city":5}})",
           {"", "json: cannot unmarshal number into field Person.address.city of type string",
            "UnmarshalTypeError"}},
          {R"({"tags":"a"})",
           {"", "json: cannot unmarshal string into field Person.tags of type list of string",
            "UnmarshalTypeError"}},
          {R"({"age":"old"})",
           {"", "json: cannot unmarshal string into field Person.age of type int64", "UnmarshalTypeError"}},
          {R"({"age":1.5})",
           {"", "json: cannot unmarshal number 1.5 into field Person.age of type int64: a fraction",
            "UnmarshalTypeError"}},
          {"[]", {"", "json: cannot unmarshal array into value of type Person", "UnmarshalTypeError"}},
      });
}

TEST(TypedHandler, RawEventsAreTheBytesAsSent) {
  const std::string not_json = "\x01 not json \xff";
  const HandlerWrapper text([](std::string_view event) { return std::string(event); });
  const HandlerWrapper bytes([](std::span<const std::uint8_t> event) { return std::int64_t(event.size()); });
  EXPECT_EQ(Invoke(text, not_json).payload, "\"\\u0001 not json \\ufffd\"");
  EXPECT_EQ(Invoke(bytes, not_json).payload, "12");
  // A std::string event, unlike a view, is a JSON string.
  const HandlerWrapper decoded([](const std::string& event) { return event + "!"; });
  EXPECT_EQ(Invoke(decoded, R"("hi\n")").payload, "\"hi\\n!\"");
  EXPECT_EQ(Invoke(decoded, "5").type, "UnmarshalTypeError");
}

TEST(TypedHandler, RawJsonResultsAreSentAsWrittenOnceChecked) {
  const HandlerWrapper raw([](std::string_view event) { return json::RawJson{std::string(event)}; });
  ExpectRuns(raw,
             {
                 {R"({"greeting":"hello x"})", {R"({"greeting":"hello x"})", "", ""}},
                 {"[1, 2]", {"[1, 2]", "", ""}},
                 {R"({"a":})", {"", "invalid character '}' looking for beginning of value", "SyntaxError"}},
                 {"", {"", "unexpected end of JSON input", "SyntaxError"}},
             });
}

TEST(TypedHandler, ValuesTheWriterCannotWriteGiveItsError) {
  const HandlerWrapper nan([] { return std::vector<double>{1.5, std::nan("")}; });
  const Expected got = Invoke(nan, "");
  EXPECT_EQ(got.payload, "");
  EXPECT_FALSE(got.message.empty());
  EXPECT_FALSE(got.type.empty());
  EXPECT_NE(got.type, "SyntaxError");
}

TEST(TypedHandler, TheHandlersErrorWinsOverItsValue) {
  const HandlerWrapper wrapper([](const InvocationContext&, const Person& person) -> std::pair<Reply, Error> {
    if (person.age < 0)
      return {Reply{"unused", 0, std::nullopt, {}}, Error("age is required", "InvalidEvent")};
    return {Reply{person.name, person.age, std::nullopt, {}}, Error()};
  });
  ExpectRuns(wrapper, {
                          {R"({"name":"Ada","age":36})",
                           {R"({"greeting":"Ada","age":36,"city":null,"tags":[]})", "", ""}},
                          {R"({"name":"Ada"})", {"", "age is required", "InvalidEvent"}},
                      });
}

}  // namespace
}  // namespace fnrt::invocation
