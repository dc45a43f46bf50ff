#include "fnrt/json/case_fold.h"

#include "fnrt/json/utf8.h"

namespace fnrt::json {
namespace {

char32_t LowerAscii(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// The ASCII character whose fold orbit holds `c`, lower-cased; `c` itself
// when it has none.
char32_t FoldTowardAscii(char32_t c) {
  if (c == 0x017F) return 's';
  if (c == 0x212A) return 'k';
  return LowerAscii(c);
}

}  // namespace

bool EqualFoldToAscii(std::string_view text, std::string_view ascii_key) {
  std::size_t pos = 0;
  for (char key_char : ascii_key) {
    if (pos == text.size()) return false;
    const Utf8Char c = DecodeUtf8(text, pos);
    if (c.length == 0) return false;
    if (FoldTowardAscii(c.code_point) != LowerAscii(static_cast<unsigned char>(key_char))) return false;
    pos += c.length;
  }
  return pos == text.size();
}

}  // namespace fnrt::json
