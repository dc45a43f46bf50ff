#include "fnrt/json/writer.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "fnrt/json/internal/byte_scan.h"
#include "fnrt/json/utf8.h"

namespace fnrt::json {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void Append(std::string& out, std::string_view bytes) { out.append(bytes); }
void Append(std::vector<std::uint8_t>& out, std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  out.insert(out.end(), data, data + bytes.size());
}

// Room for `more` bytes past the end of `out`. A vector's reserve takes just
// what it is asked for, so growing by doubling is done here: a reply of many
// strings must not copy itself once per string.
template <class Out>
void MakeRoom(Out& out, std::size_t more) {
  const std::size_t needed = out.size() + more;
  if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
}

// The ASCII bytes that are copied as they stand, one flag per byte value: a
// table, because the test runs for every byte of every reply.
constexpr std::array<bool, 256> kPlainAscii = [] {
  std::array<bool, 256> plain{};
  for (int b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
  return plain;
}();

bool IsPlainAscii(std::uint8_t b) { return kPlainAscii[b]; }

// The first byte of text[pos..] that is not plain ASCII, or text.size().
std::size_t SkipPlainAscii(std::string_view text, std::size_t pos) {
  using namespace internal::scan;
  return Scan(
      text, pos,
      [](std::uint64_t w) {
        return BytesEqual(w, '"') | BytesEqual(w, '\\') | BytesEqual(w, '<') | BytesEqual(w, '>') |
               BytesEqual(w, '&') | BytesBelow(w, 0x20) | (w & kHighBits);
      },
      [](std::uint8_t b) { return !IsPlainAscii(b); });
}

// Out is a byte vector or a string.
template <class Out>
void AppendString(std::string_view text, Out& out) {
  MakeRoom(out, text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Copy the longest run of plain ASCII in one go.
    const std::size_t run = SkipPlainAscii(text, pos);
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

}  // namespace fnrt::json
