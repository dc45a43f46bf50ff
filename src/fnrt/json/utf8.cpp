/*
 * Converts between UTF-8 bytes and code points, one at a time, with no state kept between calls.
 * Decoding takes the sequence length from the lead byte and checks the bytes after it before
 * joining their payload bits; encoding takes the length from the size of the code point.
 */
#include "fnrt/json/utf8.h"

#include <cstdint>

namespace fnrt::json {
namespace {

bool IsContinuation(std::uint8_t b, std::uint8_t low = 0x80, std::uint8_t high = 0xBF) {
  return b >= low && b <= high;
}

}  // namespace

Utf8Char DecodeUtf8(std::string_view text, std::size_t pos) {
  const std::size_t left = text.size() - pos;
  // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and fail
  // the range tests below.
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(text[pos + i]); };
  const std::uint8_t b0 = at(0);
  if (b0 < 0x80) return {b0, 1};
  if (b0 < 0xC2) return {};  // continuation byte, or lead of an overlong two-byte form
  if (b0 < 0xE0) {
    // The length test comes first, so at(1) is not read past the end of the text.
    if (left < 2 || !IsContinuation(at(1))) return {};
    return {static_cast<char32_t>(b0 & 0x1F) << 6 | (at(1) & 0x3F), 2};
  }
  if (b0 < 0xF0) {
    // E0 needs A0..BF next (no overlong forms); ED needs 80..9F (no surrogates).
    const std::uint8_t low = b0 == 0xE0 ? 0xA0 : 0x80;
    const std::uint8_t high = b0 == 0xED ? 0x9F : 0xBF;
    if (left < 3 || !IsContinuation(at(1), low, high) || !IsContinuation(at(2))) return {};
    // E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
    return {
        static_cast<char32_t>(b0 & 0x0F) << 12 | static_cast<char32_t>(at(1) & 0x3F) << 6 | (at(2) & 0x3F),
        3};
  }
  if (b0 < 0xF5) {
    // F0 needs 90..BF next (no overlong forms); F4 needs 80..8F (nothing above U+10FFFF).
    const std::uint8_t low = b0 == 0xF0 ? 0x90 : 0x80;
    const std::uint8_t high = b0 == 0xF4 ? 0x8F : 0xBF;
    if (left < 4 || !IsContinuation(at(1), low, high) || !IsContinuation(at(2)) || !IsContinuation(at(3))) {
      return {};
    }
    return {static_cast<char32_t>(b0 & 0x07) << 18 | static_cast<char32_t>(at(1) & 0x3F) << 12 |
                static_cast<char32_t>(at(2) & 0x3F) << 6 | (at(3) & 0x3F),
            4};
  }
  return {};  // F5..FF never occur in UTF-8
}

void AppendUtf8(char32_t cp, std::string& out) {
  // Replaced before the length is chosen, so such a value takes the three-byte branch and comes
  // out as EF BF BD.
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    // U+1F600 becomes F0 9F 98 80.
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace fnrt::json
