/*
 * Escapes text byte by byte for log lines; both appenders share one control-byte test and one
 * escaper, and add to the caller's string without clearing it.
 */
#include "fnrt/invocation/internal/log_text.h"

namespace fnrt::invocation::log_internal {
namespace {

// The byte is unsigned, so 0x80 and above, as in UTF-8 text, never count as below 0x20.
bool IsControl(unsigned char b) { return b < 0x20 || b == 0x7F; }

void AppendEscapedControl(std::string& out, unsigned char b) {
  constexpr char kHex[] = "0123456789abcdef";
  switch (b) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\x";
      // High nibble first, always two digits: 0x1B gives \x1b.
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
  }
}

}  // namespace

bool EqualsIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only `text` is folded, so `lower` must already be lower case: "WARN" matches "warn", but
    // nothing matches "Warn".
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

void AppendOneLine(std::string& out, std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (IsControl(b)) {
      AppendEscapedControl(out, b);
    } else {
      out += c;
    }
  }
}

void AppendTextToken(std::string& out, std::string_view text) {
  bool quote = text.empty();
  // A backslash alone does not force quotes: a\b stays bare, while a\b c becomes "a\\b c".
  for (char c : text) quote = quote || c == ' ' || c == '"' || IsControl(static_cast<unsigned char>(c));
  if (!quote) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (IsControl(b)) {
      AppendEscapedControl(out, b);
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace fnrt::invocation::log_internal
