/*
 * Checks the reader that turns the client context's JSON text into a ClientContextInfo, and the
 * checker that validates the same text without handing out a result. Failures are table-driven:
 * ExpectFailures runs each row through both functions and compares message and type name.
 * Successful texts go through Read, which reports an unexpected error and returns the decoded
 * value for inspection. The expected messages are exact, so wording, the choice of the reported
 * byte and the precedence between several errors are all part of the contract tested here.
 */
#include "fnrt/invocation/client_context.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "fnrt/invocation/messages.h"
#include "fnrt/json/writer.h"
#include "support/json_string_cases.h"

namespace fnrt::invocation {
namespace {

using json::AppendJsonString;

using namespace std::string_view_literals;
using TextMap = std::map<std::string, std::string>;

// Both views refer to string literals in the tables, so they stay valid for the whole run. A view
// built from a plain literal ends at its first NUL, so a row with an embedded NUL would need an
// explicit length.
struct FailureCase {
  std::string_view json;
  std::string_view message;
};

// Each row starts from a fresh ClientContextInfo, so nothing left by a failed read can influence
// the next row. The type name is passed once because a table holds failures of a single kind.
void ExpectFailures(const FailureCase* begin, const FailureCase* end, std::string_view type) {
  for (const FailureCase* c = begin; c != end; ++c) {
    ClientContextInfo info;
    const Error error = ReadClientContext(c->json, info);
    EXPECT_EQ(error.message(), c->message) << "json: " << c->json;
    EXPECT_EQ(error.type_name(), type) << "json: " << c->json;
    // Checking alone, for handlers that never see the context, gives the same answer.
    EXPECT_EQ(CheckClientContext(c->json), error) << "json: " << c->json;
  }
}

// Where the text is cut decides the message. Between tokens or within plain string characters it
// is "unexpected end of JSON input", but inside a number, a literal or an escape the end is
// reported as if a space had been read, so "tr" complains about ' ' where 'u' was expected. In
// "[01]" the 0 is already a complete number, so the 1 is blamed for following an array element.
TEST(ReadClientContext, SyntaxErrorsNameTheByteAndWhereItStands) {
  const FailureCase cases[] = {
      {"", "unexpected end of JSON input"},
      {" ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"]", "invalid character ']' looking for beginning of value"},
      {"\v{}", "invalid character '\\v' looking for beginning of value"},
      {"[,", "invalid character ',' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a":})", "invalid character '}' looking for beginning of value"},
      {"{1}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a"1})", "invalid character '1' after object key"},
      {R"({"a" ,)", "invalid character ',' after object key"},
      {R"({"a":1 2})", "invalid character '2' after object key:value pair"},
      {R"({"a":1])", "invalid character ']' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"[01]", "invalid character '1' after array element"},
      {"{}x", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"null null", "invalid character 'n' after top-level value"},
      {"truex", "invalid character 'x' after top-level value"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\)", "invalid character ' ' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {R"("\u12)", "invalid character ' ' in \\u hexadecimal character escape"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1E+", "invalid character ' ' in exponent of numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"tr", "invalid character ' ' in literal true (expecting 'u')"},
      {"[tru]", "invalid character ']' in literal true (expecting 'e')"},
      {"f", "invalid character ' ' in literal false (expecting 'a')"},
      {"faX", "invalid character 'X' in literal false (expecting 'l')"},
      {"fal", "invalid character ' ' in literal false (expecting 's')"},
      {"falsy", "invalid character 'y' in literal false (expecting 'e')"},
      {"n", "invalid character ' ' in literal null (expecting 'u')"},
      {"nu", "invalid character ' ' in literal null (expecting 'l')"},
      {"nuL", "invalid character 'L' in literal null (expecting 'l')"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},  // a byte-order mark
  };
  ExpectFailures(std::begin(cases), std::end(cases), "SyntaxError");
}

TEST(ReadClientContext, OffendingByteIsQuotedAsItsCodePoint) {
  struct QuoteCase {
    char byte;
    std::string_view quoted;
  };
  const QuoteCase cases[] = {
      {'\'', R"('\'')"},      {'"', R"('"')"},         {'\\', R"('\\')"},       {'\x00', R"('\x00')"},
      {'\x07', R"('\a')"},    {'\x08', R"('\b')"},     {'\x09', R"('\t')"},     {'\x0a', R"('\n')"},
      {'\x0b', R"('\v')"},    {'\x0c', R"('\f')"},     {'\x0d', R"('\r')"},     {'\x1f', R"('\x1f')"},
      {'~', "'~'"},           {'\x7f', R"('\u007f')"}, {'\x80', R"('\u0080')"}, {'\xa0', R"('\u00a0')"},
      {'\xa1', "'\xc2\xa1'"}, {'\xad', R"('\u00ad')"}, {'\xe9', "'\xc3\xa9'"},  {'\xff', "'\xc3\xbf'"},
  };
  for (const QuoteCase& c : cases) {
    // Bytes below 0x20 are whitespace or bad only inside a string; the others
    // are bad after a complete value.
    const bool control = static_cast<unsigned char>(c.byte) < 0x20;
    // The byte is added through a counted string so that the NUL row keeps its byte; appending it
    // as a C string would add nothing. The opening quote is deliberately left unclosed, because
    // the bad byte must be reported before the end of input is noticed.
    const std::string json = (control ? "\"" : "{}") + std::string(1, c.byte);
    const std::string expected = "invalid character " + std::string(c.quoted) +
                                 (control ? " in string literal" : " after top-level value");
    ClientContextInfo info;
    EXPECT_EQ(ReadClientContext(json, info).message(), expected) << "byte " << int(c.byte);
  }
}

// The rows are well-formed JSON, so only the kinds of the values can fail. The message names the
// record that directly holds the key rather than the path from the top: a wrong app_title under
// Client is reported as ClientApplication.app_title. A number is described by its kind alone, so
// -1.5e3 does not appear in the text.
TEST(ReadClientContext, MismatchedKindsNameTheTarget) {
  const FailureCase cases[] = {
      {"[]", "json: cannot unmarshal array into value of type ClientContextInfo"},
      {R"("text")", "json: cannot unmarshal string into value of type ClientContextInfo"},
      {"-1.5e3", "json: cannot unmarshal number into value of type ClientContextInfo"},
      {"true", "json: cannot unmarshal bool into value of type ClientContextInfo"},
      {R"({"env":5})",
       "json: cannot unmarshal number into field ClientContextInfo.env of type map of string to string"},
      {R"({"custom":[]})",
       "json: cannot unmarshal array into field ClientContextInfo.custom of type map of string to string"},
      {R"({"Client":false})",
       "json: cannot unmarshal bool into field ClientContextInfo.Client of type ClientApplication"},
      {R"({"Client":{"app_title":{}}})",
       "json: cannot unmarshal object into field ClientApplication.app_title of type string"},
      {R"({"Client":{"app_title":"t","installation_id":[1]}})",
       "json: cannot unmarshal array into field ClientApplication.installation_id of type string"},
      // Folded keys report the key as declared.
      {R"({"ENV":5})",
       "json: cannot unmarshal number into field ClientContextInfo.env of type map of string to string"},
      {R"({"client":{"APP_TITLE":1}})",
       "json: cannot unmarshal number into field ClientApplication.app_title of type string"},
      // The first entry of a map still carries the map member's context; a
      // comma clears it.
      {R"({"env":{"a":true}})",
       "json: cannot unmarshal bool into field ClientContextInfo.env of type string"},
      {R"({"env":{"a":"b","c":true}})", "json: cannot unmarshal bool into value of type string"},
      {R"({"env":{"a":"b","c":7}})", "json: cannot unmarshal number into value of type string"},
      // A recorded mismatch lets decoding go on; the first recorded one wins...
      {R"({"env":"a","Client":true})",
       "json: cannot unmarshal string into field ClientContextInfo.env of type map of string to string"},
      // ... unless a number stops decoding.
      {R"({"env":"a","Client":5})",
       "json: cannot unmarshal number into field ClientContextInfo.Client of type ClientApplication"},
      {R"({"Client":"x","env":{"a":"b","c":2}})", "json: cannot unmarshal number into value of type string"},
      // Values under unknown keys are skipped unchecked, brackets in strings included.
      {R"({"zzz":5,"x":{"a":"]}\"[","b":[{},[]]},"env":[]})",
       "json: cannot unmarshal array into field ClientContextInfo.env of type map of string to string"},
  };
  ExpectFailures(std::begin(cases), std::end(cases), "UnmarshalTypeError");
}

// A reader that used one call per nesting level would need a million stack frames here and run out
// of stack, so the nesting has to be tracked without recursion. No depth limit may be reported
// either.
TEST(ReadClientContext, DeepNestingNeitherOverflowsNorLimits) {
  constexpr std::size_t kDepth = 1'000'000;
  ClientContextInfo info;
  // The first '[' is already the wrong kind for the target, yet the missing end is what gets
  // reported: a syntax error anywhere in the text takes precedence over a kind mismatch.
  const Error open = ReadClientContext(std::string(kDepth, '['), info);
  EXPECT_EQ(open.message(), "unexpected end of JSON input");
  EXPECT_EQ(open.type_name(), "SyntaxError");

  // With the brackets balanced, the same text has no syntax error left, and the mismatch at the
  // top level comes through.
  const Error closed = ReadClientContext(std::string(kDepth, '[') + std::string(kDepth, ']'), info);
  EXPECT_EQ(closed.message(), "json: cannot unmarshal array into value of type ClientContextInfo");
  EXPECT_EQ(closed.type_name(), "UnmarshalTypeError");

  // The deep value now sits under an unknown key. It has to be skipped to exactly its matching
  // bracket, otherwise the env member behind it would not be decoded.
  std::string skipped = R"({"deep":)";
  skipped += std::string(kDepth, '[') + std::string(kDepth, ']') + R"(,"env":{"a":"b"}})";
  ASSERT_TRUE(ReadClientContext(skipped, info).ok());
  EXPECT_EQ(info.env, (TextMap{{"a", "b"}}));
}

// A failure is recorded with EXPECT_TRUE and the function still returns, because the ASSERT macros
// can only be used in functions returning void. After a recorded failure the caller's own checks
// may therefore fail as well.
ClientContextInfo Read(std::string_view json) {
  ClientContextInfo info;
  const Error error = ReadClientContext(json, info);
  EXPECT_TRUE(error.ok()) << "json: " << json << ": " << error.message();
  return info;
}

// The text has white space around the top-level value, an empty key in env and an unknown member
// with nested values. The empty key is an ordinary map entry, and the unknown member must parse
// but leaves no trace in the result.
TEST(ReadClientContext, DecodesEveryMember) {
  const ClientContextInfo info = Read(R"( {
      "Client": {"installation_id": "i-1", "app_title": "Title", "app_version_code": "7",
                 "app_package_name": "org.example.app"},
      "env": {"LANG": "C", "": "empty key"},
      "custom": {"k": "v"},
      "unknown": [1, {"a": null}, -0.5E+2, true, false, "\u00e9"]
    } )");
  EXPECT_EQ(info.client.installation_id, "i-1");
  EXPECT_EQ(info.client.app_title, "Title");
  EXPECT_EQ(info.client.app_version_code, "7");
  EXPECT_EQ(info.client.app_package_name, "org.example.app");
  EXPECT_EQ(info.env, (TextMap{{"LANG", "C"}, {"", "empty key"}}));
  EXPECT_EQ(info.custom, (TextMap{{"k", "v"}}));
}

// This is the counterpart of the comparison in ExpectFailures, for texts that are accepted. The
// read is asserted first, so the checker is only measured against a text the reader has really
// taken.
TEST(CheckClientContext, AcceptsWhatReadingAccepts) {
  for (std::string_view json :
       {"null"sv, " {} "sv, R"({"Client":{"app_title":"Notes","x":[1]},"env":{"a":"b","c":null},"custom":null})"sv,
        R"({"ENV":{"a":"\u00e9"},"env":{"b":"c"},"zzz":5})"sv}) {
    ClientContextInfo info;
    ASSERT_TRUE(ReadClientContext(json, info).ok()) << json;
    EXPECT_TRUE(CheckClientContext(json).ok()) << json;
  }
}

// The maps distinguish absent from empty: a null or missing member leaves no map, while {} creates
// one without entries. The text members have no such state and are simply empty in both cases.
TEST(ReadClientContext, NullAndEmptyObjectsLeaveMembersEmpty) {
  for (std::string_view json : {"null"sv, " {} "sv, R"({"Client":null,"env":null,"custom":null})"sv}) {
    const ClientContextInfo info = Read(json);
    EXPECT_EQ(info.client.app_title, "") << json;
    EXPECT_FALSE(info.env.has_value()) << json;
    EXPECT_FALSE(info.custom.has_value()) << json;
  }
  // An empty object creates the map.
  EXPECT_EQ(Read(R"({"env":{}})").env, TextMap{});
}

// A repeated member is decoded into what the earlier one left behind. The second Client adds
// app_version_code "v" and keeps installation_id "i" from the first; the second env replaces y,
// "2" by "3", adds z and leaves x alone. The order of the members therefore matters.
TEST(ReadClientContext, RepeatedMembersOverwriteAndMapsMerge) {
  const ClientContextInfo info = Read(R"({
      "Client": {"app_title": "a", "app_title": "b", "installation_id": "i"},
      "Client": {"app_version_code": "v", "app_title": null},
      "env": {"x": "1", "y": "2"}, "env": {"y": "3", "z": null},
      "custom": {"gone": "1"}, "custom": null})");
  EXPECT_EQ(info.client.app_title, "b");  // null leaves a text as it was
  EXPECT_EQ(info.client.installation_id, "i");
  EXPECT_EQ(info.client.app_version_code, "v");
  EXPECT_EQ(info.env, (TextMap{{"x", "1"}, {"y", "3"}, {"z", ""}}));  // a null entry stores the empty text
  EXPECT_FALSE(info.custom.has_value());                              // null makes a map absent again
}

TEST(ReadClientContext, KeysMatchUnderSimpleCaseFolding) {
  struct KeyCase {
    std::string_view key;  // as written in the JSON text
    bool matches_custom;
  };
  const KeyCase cases[] = {
      {"custom", true},
      {"CUSTOM", true},
      {"cUsToM", true},
      {"cu\xc5\xbftom", true},  // U+017F long s
      {"cu\\u017ftom", true},   // the same, escaped
      {"\\u0063ustom", true},   // an escaped ASCII letter
      {"custo", false},
      {"customs", false},
      {"cu\xc3\x9ftom", false},  // U+00DF sharp s folds with no ASCII letter
      {"cu\xff"
       "tom",
       false},
  };
  // An unmatched key is skipped as unknown without an error, so the presence of the custom map is
  // what tells a match from a miss. Even the key with the invalid byte 0xFF has to be accepted by
  // Read.
  for (const KeyCase& c : cases) {
    const ClientContextInfo info = Read(R"({")" + std::string(c.key) + R"(":{"a":"b"}})");
    EXPECT_EQ(info.custom.has_value(), c.matches_custom) << c.key;
  }
  // U+212A Kelvin sign folds with k; U+0130 and U+0131 do not fold with i.
  const ClientContextInfo info = Read(
      "{\"client\":{\"APP_PAC\xe2\x84\xaa"
      "AGE_NAME\":\"p\",\"\xc4\xb0nstallation_id\":\"x\",\"\xc4\xb1nstallation_id\":\"y\"}}");
  // In the literal above, the break after \xaa is needed: the A of "AGE" is a hexadecimal digit
  // and would otherwise be read as part of the escape.
  EXPECT_EQ(info.client.app_package_name, "p");
  EXPECT_EQ(info.client.installation_id, "");
}

// Each case is a complete JSON string token with its quotes. It is decoded once as a value and
// once as a map key, so both places have to apply the same unescaping.
TEST(ReadClientContext, StringsAreUnescapedToValidUtf8) {
  for (const test_support::JsonStringCase& c : test_support::kJsonStringCases) {
    const ClientContextInfo info = Read(R"({"Client":{"app_title":)" + std::string(c.json) + "}}");
    EXPECT_EQ(info.client.app_title, c.text) << c.json;
    const ClientContextInfo keyed = Read(R"({"env":{)" + std::string(c.json) + R"(:""}})");
    // This must stop the test on failure, since the next line dereferences the optional.
    ASSERT_TRUE(keyed.env.has_value());
    EXPECT_EQ(keyed.env->count(std::string(c.text)), 1u) << c.json;
  }
}

// Only the round trip is checked, not which escapes the writer chooses. The samples cover markup
// characters, the quote and backslash, control characters, the line separators U+2028 and U+2029,
// and a character that takes four bytes in UTF-8.
TEST(ReadClientContext, ReadsBackWhatTheWriterWrites) {
  const std::string_view texts[] = {"Hello World", "<&>\"\\\n\x01\x7f",
                                    "\xe2\x80\xa8\xe2\x80\xa9\xf0\x9f\x98\x80"};
  for (std::string_view text : texts) {
    // The document is built around the writer's output: the prefix opens two objects,
    // AppendJsonString adds the quoted text behind it, and the two braces close the map and then
    // the whole. The first sample gives {"custom":{"k":"Hello World"}}.
    messages::Bytes json;
    const std::string_view head = R"({"custom":{"k":)";
    json.assign(head.begin(), head.end());
    ASSERT_TRUE(AppendJsonString(text, json).ok());
    json.push_back('}');
    json.push_back('}');
    const ClientContextInfo info =
        Read(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
    EXPECT_EQ(info.custom, (TextMap{{"k", std::string(text)}}));
  }
}

}  // namespace
}  // namespace fnrt::invocation
