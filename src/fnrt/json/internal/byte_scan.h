#pragma once

// Scans over the bytes of a JSON string that need no attention, eight bytes
// at a time: strings are most of a typical text.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace fnrt::json::internal {

namespace scan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080;

// The high bit of each byte of `word` below `limit` (at most 0x80). Bytes
// above the lowest flagged one may be flagged wrongly; the lowest is exact.
constexpr std::uint64_t BytesBelow(std::uint64_t word, std::uint64_t limit) {
  return (word - kOnes * limit) & ~word & kHighBits;
}
constexpr std::uint64_t BytesEqual(std::uint64_t word, char c) {
  return BytesBelow(word ^ (kOnes * static_cast<std::uint8_t>(c)), 1);
}

// The first position from `pos` on whose byte `stops`, or `pos` if that is
// past the end already; `flags` marks such bytes in a word of eight.
template <class Flags, class Test>
std::size_t Scan(std::string_view text, std::size_t pos, Flags flags, Test stops) {
  if constexpr (std::endian::native == std::endian::little) {
    while (pos + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + pos, 8);
      if (const std::uint64_t hits = flags(word); hits != 0) {
        return pos + static_cast<std::size_t>(std::countr_zero(hits)) / 8;
      }
      pos += 8;
    }
  }
  while (pos < text.size() && !stops(static_cast<std::uint8_t>(text[pos]))) ++pos;
  return pos;
}

}  // namespace scan

// The first byte of text[pos..] that is '"', '\' or below 0x20 (what a
// well-formed string cannot hold as it stands), or text.size().
inline std::size_t SkipUncheckedStringBytes(std::string_view text, std::size_t pos) {
  return scan::Scan(
      text, pos,
      [](std::uint64_t w) {
        return scan::BytesEqual(w, '"') | scan::BytesEqual(w, '\\') | scan::BytesBelow(w, 0x20);
      },
      [](std::uint8_t b) { return b == '"' || b == '\\' || b < 0x20; });
}

// The first byte of text[pos..] that is '"', '\' or 0x80 and above (what
// needs decoding in a checked string), or text.size().
inline std::size_t SkipPlainStringBytes(std::string_view text, std::size_t pos) {
  return scan::Scan(
      text, pos,
      [](std::uint64_t w) {
        return scan::BytesEqual(w, '"') | scan::BytesEqual(w, '\\') | (w & scan::kHighBits);
      },
      [](std::uint8_t b) { return b == '"' || b == '\\' || b >= 0x80; });
}

}  // namespace fnrt::json::internal
