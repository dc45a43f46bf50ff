#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fnrt/base/error.h"

namespace fnrt::json {

using base::Error;

// Appends the JSON string of `text` to `out`: a double quote, the text with
// the characters below escaped, a double quote, and nothing else.
//   - '"' and '\' are escaped with a backslash; newline, carriage return and
//     tab as \n, \r, \t; every other byte below 0x20 and the HTML-significant
//     '<', '>', '&' as \u00XX (lower-case hex), so the text is safe to embed
//     in HTML; 0x7F and the rest of ASCII are copied.
//   - Well-formed UTF-8 sequences are copied, except U+2028 and U+2029 (line
//     and paragraph separators, which end a line in script text), written as
//     \u2028 and \u2029.
//   - A byte that does not begin a well-formed UTF-8 sequence is written as
//     \ufffd and the next byte is looked at afresh.
// Writing a text cannot fail: the result is always a null Error. The Error
// return is the writer's failure channel, kept for the reply path. `text`
// must not overlap `out`.
Error AppendJsonString(std::string_view text, std::vector<std::uint8_t>& out);
Error AppendJsonString(std::string_view text, std::string& out);

}  // namespace fnrt::json
