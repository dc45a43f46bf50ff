#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fnrt::json {

// One code point read from UTF-8 text.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;  // bytes taken; 0 when no well-formed sequence starts here
};

// Reads the UTF-8 sequence that starts at text[pos] (pos < text.size()).
// Only well-formed sequences count: overlong forms, encoded surrogates
// (U+D800..U+DFFF), code points above U+10FFFF, stray continuation bytes and
// sequences cut short (by the end of the text or by a byte that cannot
// continue them) give length 0, and the caller decides how to replace the
// first byte before looking at the next one afresh.
Utf8Char DecodeUtf8(std::string_view text, std::size_t pos);

// Appends the UTF-8 encoding of a code point; surrogates and values above
// U+10FFFF are written as U+FFFD.
void AppendUtf8(char32_t code_point, std::string& out);

inline constexpr char32_t kReplacementChar = 0xFFFD;

}  // namespace fnrt::json
