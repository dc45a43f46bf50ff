#include "fnrt/valuestream/exported_name.h"

#include <locale.h>

#include <clocale>
#include <cwctype>

namespace fnrt::valuestream {
namespace {

// Decodes the first UTF-8 code point of text; -1 when it is malformed.
long FirstCodePoint(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return b0;
  std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (length == 0 || text.size() < length) return -1;
  long cp = b0 & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  return cp;
}

}  // namespace

bool IsExportedName(std::string_view name) {
  if (name.empty()) return false;
  const long cp = FirstCodePoint(name);
  if (cp < 0) return false;
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  // The C.UTF-8 locale classifies all of Unicode; it is built into the C library.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return utf8 != locale_t{} && iswupper_l(static_cast<wint_t>(cp), utf8);
}

}  // namespace fnrt::valuestream
