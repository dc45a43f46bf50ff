#include "fnrt/json/internal/fast_syntax.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fnrt/json/internal/byte_scan.h"

namespace fnrt::json::internal {

namespace {

// Open levels kept as one bit each in a fixed array: deeper texts go to the
// byte-by-byte checker, whose stack is on the heap.
constexpr std::size_t kQuickDepth = 4096;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

class QuickChecker {
 public:
  explicit QuickChecker(std::string_view text) : text_(text) {}

  bool Check() {
    // One loop over the text: after each value, what may follow depends only
    // on the innermost open level.
    for (;;) {
      // A value begins here.
      SkipSpace();
      if (pos_ == text_.size()) return false;
      const char c = text_[pos_];
      if (c == '{') {
        ++pos_;
        SkipSpace();
        if (At('}')) {
          ++pos_;
        } else {
          if (!Open(kObject) || !Key()) return false;
          continue;
        }
      } else if (c == '[') {
        ++pos_;
        SkipSpace();
        if (At(']')) {
          ++pos_;
        } else {
          if (!Open(kArray)) return false;
          continue;
        }
      } else if (!Scalar(c)) {
        return false;
      }
      // A value has ended: close levels until one wants another value.
      for (;;) {
        SkipSpace();
        if (depth_ == 0) return pos_ == text_.size();
        if (pos_ == text_.size()) return false;
        const char next = text_[pos_++];
        const bool object = IsObject(depth_ - 1);
        if (next == ',') {
          if (object && !(SkipSpace(), Key())) return false;
          break;
        }
        if (next != (object ? '}' : ']')) return false;
        --depth_;
      }
    }
  }

 private:
  static constexpr bool kObject = true;
  static constexpr bool kArray = false;

  bool At(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }

  bool Open(bool object) {
    if (depth_ == kQuickDepth) return false;
    const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    if (object) {
      levels_[depth_ / 64] |= bit;
    } else {
      levels_[depth_ / 64] &= ~bit;
    }
    ++depth_;
    return true;
  }
  bool IsObject(std::size_t level) const { return (levels_[level / 64] >> (level % 64)) & 1; }

  // At a member of an object: its key string and the ":" after it.
  bool Key() {
    if (!At('"')) return false;
    ++pos_;
    if (!StringRest()) return false;
    SkipSpace();
    if (!At(':')) return false;
    ++pos_;
    return true;
  }

  // A string, a number or a literal starting with `c`.
  bool Scalar(char c) {
    if (c == '"') {
      ++pos_;
      return StringRest();
    }
    if (c == '-' || IsDigit(c)) return Number();
    if (c == 't') return Literal("true");
    if (c == 'f') return Literal("false");
    if (c == 'n') return Literal("null");
    return false;
  }

  bool Literal(std::string_view literal) {
    if (text_.size() - pos_ < literal.size() ||
        std::memcmp(text_.data() + pos_, literal.data(), literal.size()) != 0) {
      return false;
    }
    pos_ += literal.size();
    return true;
  }

  // After the opening quote: up to and including the closing one.
  bool StringRest() {
    for (;;) {
      pos_ = SkipUncheckedStringBytes(text_, pos_);
      if (pos_ == text_.size()) return false;
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (c != '\\' || pos_ == text_.size()) return false;  // a control byte, or the end
      const char escape = text_[pos_++];
      if (escape == 'u') {
        if (text_.size() - pos_ < 4) return false;
        for (int i = 0; i < 4; ++i) {
          if (!IsHexDigit(text_[pos_++])) return false;
        }
      } else if (escape != '"' && escape != '\\' && escape != '/' && escape != 'b' && escape != 'f' &&
                 escape != 'n' && escape != 'r' && escape != 't') {
        return false;
      }
    }
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?; what follows is
  // judged by the caller, so "01" fails there.
  bool Number() {
    if (At('-')) ++pos_;
    if (At('0')) {
      ++pos_;
    } else if (!Digits()) {
      return false;
    }
    if (At('.')) {
      ++pos_;
      if (!Digits()) return false;
    }
    if (At('e') || At('E')) {
      ++pos_;
      if (At('+') || At('-')) ++pos_;
      if (!Digits()) return false;
    }
    return true;
  }
  // One digit or more.
  bool Digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    return pos_ > start;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::uint64_t levels_[kQuickDepth / 64] = {};  // bit i: level i is an object
};

}  // namespace

bool IsWellFormedQuick(std::string_view text) { return QuickChecker(text).Check(); }

}  // namespace fnrt::json::internal
