#pragma once

// Byte fixtures written as hex text, so tests show the exact wire bytes.

#include <cstdint>
#include <string_view>
#include <vector>

namespace test_support {

// Parses hex text such as "3A FF 81": pairs of hex digits, anything else
// (spaces, line breaks, "|" separators) ignored.
inline std::vector<std::uint8_t> Hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : text) {
    const int v = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                         : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

}  // namespace test_support
