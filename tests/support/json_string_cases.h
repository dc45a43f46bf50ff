#pragma once

// JSON strings as written (quotes included) and the texts they unescape to:
// escapes, surrogate pairs and lone surrogates, and bytes that are not
// well-formed UTF-8, each replaced by U+FFFD. Shared by the tests of the JSON
// reader and of the client context built on it.

#include <string_view>

namespace test_support {

struct JsonStringCase {
  std::string_view json;
  std::string_view text;
};

using namespace std::string_view_literals;

inline constexpr JsonStringCase kJsonStringCases[] = {
    {R"("plain")", "plain"},
    {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
    {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
    {R"("\u0000")", "\0"sv},
    {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},  // a surrogate pair
    {R"("\ud83dx")", "\xef\xbf\xbdx"},          // a lone high surrogate
    {R"("\ude00")", "\xef\xbf\xbd"},            // a lone low surrogate
    {R"("\ud83d\u0041")",
     "\xef\xbf\xbd"
     "A"},  // the escape after it read afresh
    {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
    {"\"\xc3\xa9\xe2\x80\xa8\"", "\xc3\xa9\xe2\x80\xa8"},              // well-formed UTF-8 kept
    {"\"a\xff\xc0\x80z\"", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz"},  // each bad byte replaced
    {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},      // an encoded surrogate
};

}  // namespace test_support
