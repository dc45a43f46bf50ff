#include "fnrt/json/writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fnrt::json {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The text as written into a byte vector; writing into a string must give
// the same.
std::string Written(std::string_view text) {
  Bytes bytes;
  EXPECT_TRUE(AppendJsonString(text, bytes).ok());
  std::string chars;
  EXPECT_TRUE(AppendJsonString(text, chars).ok());
  EXPECT_EQ(chars, std::string(bytes.begin(), bytes.end()));
  return std::string(bytes.begin(), bytes.end());
}

struct EscapeCase {
  std::string_view text;
  std::string_view json;
};

TEST(AppendJsonString, EscapesByTheTable) {
  using namespace std::string_view_literals;
  const EscapeCase cases[] = {
      {"Hello World", R"("Hello World")"},
      {"", R"("")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash /", R"("back\\slash /")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\x00\x01\x08\x0b\x0c\x1f"sv, R"("\u0000\u0001\u0008\u000b\u000c\u001f")"},
      {"\x7f~ ", "\"\x7f~ \""},
      // Well-formed multi-byte sequences are copied, the separators escaped.
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD itself
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},  // U+10FFFF
      {"\xed\x9f\xbf", "\"\xed\x9f\xbf\""},          // U+D7FF, just below the surrogates
      // Each byte that does not begin a well-formed sequence gives one U+FFFD.
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
      {"\xc1\xbf", R"("\ufffd\ufffd")"},                      // overlong two-byte form
      {"\xe0\x9f\xbf", R"("\ufffd\ufffd\ufffd")"},            // overlong three-byte form
      {"\xf0\x8f\xbf\xbf", R"("\ufffd\ufffd\ufffd\ufffd")"},  // overlong four-byte form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf5\x80", R"("\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                // cut short by the end
      {"\xe2\x82<", R"("\ufffd\ufffd\u003c")"},         // cut short, next byte read afresh
      {"\xe2\xe2\x82\xac", "\"\\ufffd\xe2\x82\xac\""},  // a lead byte then a whole sequence
      {"\xc3", R"("\ufffd")"},
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(Written(c.text), c.json) << "text of " << c.text.size() << " bytes";
  }
}

TEST(AppendJsonString, AppendsToWhatIsThere) {
  Bytes out = {'x'};
  ASSERT_TRUE(AppendJsonString("a", out).ok());
  EXPECT_EQ(std::string(out.begin(), out.end()), "x\"a\"");
  std::string text = "x";
  ASSERT_TRUE(AppendJsonString("a", text).ok());
  EXPECT_EQ(text, "x\"a\"");
}

}  // namespace
}  // namespace fnrt::json
