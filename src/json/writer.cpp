#include "fnrt/json/writer.h"

#include <array>
#include <cstdint>

#include "fnrt/json/utf8.h"

namespace json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

template <class Out>
void Append(Out& out, std::string_view bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The ASCII bytes that are copied as they stand, one flag per byte value: a
// table, because the test runs for every byte of every reply.
constexpr std::array<bool, 256> kPlainAscii = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
  return plain;
}();

bool IsPlainAscii(std::uint8_t b) { return kPlainAscii[b]; }

// Out is a byte vector or a string: anything with reserve, push_back and insert.
template <class Out>
void AppendString(std::string_view text, Out& out) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Copy the longest run of plain ASCII in one go.
    std::size_t run = pos;
    while (run < text.size() && IsPlainAscii(static_cast<std::uint8_t>(text[run]))) ++run;
    Append(out, text.substr(pos, run - pos));
    pos = run;
    if (pos == text.size()) break;

    const auto b = static_cast<std::uint8_t>(text[pos]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          Append(out, "\\\"");
          break;
        case '\\':
          Append(out, "\\\\");
          break;
        case '\n':
          Append(out, "\\n");
          break;
        case '\r':
          Append(out, "\\r");
          break;
        case '\t':
          Append(out, "\\t");
          break;
        default:  // other control bytes and '<', '>', '&'
          Append(out, "\\u00");
          out.push_back(kHexDigits[b >> 4]);
          out.push_back(kHexDigits[b & 0xF]);
      }
      ++pos;
      continue;
    }
    const Utf8Char c = DecodeUtf8(text, pos);
    if (c.length == 0) {
      Append(out, "\\ufffd");
      ++pos;
    } else if (c.code_point == 0x2028) {
      Append(out, "\\u2028");
      pos += c.length;
    } else if (c.code_point == 0x2029) {
      Append(out, "\\u2029");
      pos += c.length;
    } else {
      Append(out, text.substr(pos, c.length));
      pos += c.length;
    }
  }
  out.push_back('"');
}

}  // namespace

Error AppendJsonString(std::string_view text, std::vector<std::uint8_t>& out) {
  AppendString(text, out);
  return Error();
}

Error AppendJsonString(std::string_view text, std::string& out) {
  AppendString(text, out);
  return Error();
}

}  // namespace json
