#include "fnrt/json/reader.h"

#include "fnrt/json/internal/byte_scan.h"
#include "fnrt/json/utf8.h"

namespace fnrt::json {

namespace {

// Bytes that can continue a number or a literal.
bool ContinuesScalar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' || c == 'E';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view Reader::ReadKey() {
  SkipSpaceAndPeek();
  Take();  // opening quote
  // Most keys are plain ASCII with no escapes: they are handed out as they
  // stand in the text, with no copy.
  const std::size_t start = pos_;
  const std::size_t run = internal::SkipPlainStringBytes(text_, pos_);
  std::string_view key;
  if (run < text_.size() && text_[run] == '"') {
    key = text_.substr(start, run - start);
    pos_ = run + 1;
  } else {
    key_.assign(text_.substr(start, run - start));
    pos_ = run;
    AppendStringRest(key_);
    key = key_;
  }
  SkipSpaceAndPeek();
  Take();  // ':'
  return key;
}

void Reader::ReadString(std::string& out) {
  out.clear();
  SkipSpaceAndPeek();
  Take();  // opening quote
  AppendStringRest(out);
}

std::string_view Reader::ReadNumber() {
  SkipSpaceAndPeek();
  return TakeScalar();
}

bool Reader::ReadBool() {
  SkipSpaceAndPeek();
  return TakeScalar() == "true";
}

void Reader::ReadNull() {
  SkipSpaceAndPeek();
  TakeScalar();
}

void Reader::SkipValue() {
  const char first = SkipSpaceAndPeek();
  if (first == '"') {
    SkipString();
    return;
  }
  if (first != '{' && first != '[') {
    TakeScalar();
    return;
  }
  // Only the depth is counted: the text was checked, so every bracket closes
  // the one it should.
  std::size_t depth = 0;
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c == '"') {
      SkipString();
      continue;
    }
    ++pos_;
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return;
    }
  }
}

std::string_view Reader::TakeScalar() {
  const std::size_t start = pos_;
  // The first byte is taken whatever it is, so that the cursor always moves.
  if (pos_ < text_.size()) ++pos_;
  while (pos_ < text_.size() && ContinuesScalar(text_[pos_])) ++pos_;
  return text_.substr(start, pos_ - start);
}

void Reader::SkipString() {
  Take();  // opening quote
  while (pos_ < text_.size()) {
    const char c = text_[pos_++];
    if (c == '\\') {
      Take();
    } else if (c == '"') {
      return;
    }
  }
}

long Reader::ReadHex4(std::size_t at) const {
  if (at > text_.size() || text_.size() - at < 4) return -1;
  long value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = HexValue(text_[at + i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

void Reader::AppendStringRest(std::string& out) {
  while (pos_ < text_.size()) {
    // Copy the run of bytes that need no decoding.
    const std::size_t run = internal::SkipPlainStringBytes(text_, pos_);
    out.append(text_.substr(pos_, run - pos_));
    pos_ = run;
    if (pos_ == text_.size()) return;

    const char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c != '\\') {
      const Utf8Char u = DecodeUtf8(text_, pos_);
      if (u.length == 0) {
        AppendUtf8(kReplacementChar, out);
        ++pos_;
      } else {
        out.append(text_.substr(pos_, u.length));
        pos_ += u.length;
      }
      continue;
    }
    if (pos_ + 1 >= text_.size()) {
      pos_ = text_.size();
      return;
    }
    const char escape = text_[pos_ + 1];
    pos_ += 2;
    switch (escape) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u':
        AppendUnicodeEscape(out);
        break;
      default:  // '"', '\\', '/'
        out += escape;
    }
  }
}

// After "\u": four hex digits, joined with a following "\uXXXX" when they
// form a surrogate pair. A surrogate that is not part of a pair becomes
// U+FFFD, and the escape after it is read afresh.
void Reader::AppendUnicodeEscape(std::string& out) {
  const long unit = ReadHex4(pos_);
  if (unit < 0) {
    AppendUtf8(kReplacementChar, out);
    return;
  }
  pos_ += 4;
  if (unit >= 0xD800 && unit < 0xDC00 && pos_ + 1 < text_.size() && text_[pos_] == '\\' &&
      text_[pos_ + 1] == 'u') {
    const long low = ReadHex4(pos_ + 2);
    if (low >= 0xDC00 && low < 0xE000) {
      pos_ += 6;
      AppendUtf8(static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)), out);
      return;
    }
  }
  AppendUtf8(static_cast<char32_t>(unit), out);  // a lone surrogate is written as U+FFFD
}

}  // namespace fnrt::json
