#pragma once

// Key-value fields of handler log lines: what a line carries beside its
// message, and what a call keeps for all its lines.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace fnrt::invocation {

// A field's value: text, an integer, a floating-point number or a bool. Text
// is viewed, not copied: it must live as long as the call that logs it.
class LogValue {
 public:
  enum class Kind : std::uint8_t { kText, kSigned, kUnsigned, kFloating, kBool };

  LogValue(std::string_view text) : kind_(Kind::kText), text_(text) {}  // NOLINT: implicit by design
  LogValue(const char* text) : LogValue(std::string_view(text == nullptr ? "" : text)) {}
  LogValue(const std::string& text) : LogValue(std::string_view(text)) {}
  LogValue(bool value) : kind_(Kind::kBool), bool_(value) {}
  template <std::signed_integral T>
  LogValue(T value) : kind_(Kind::kSigned), signed_(value) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) LogValue(T value) : kind_(Kind::kUnsigned), unsigned_(value) {}
  template <std::floating_point T>
  LogValue(T value) : kind_(Kind::kFloating), floating_(static_cast<double>(value)) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  std::int64_t signed_value() const { return signed_; }
  std::uint64_t unsigned_value() const { return unsigned_; }
  double floating_value() const { return floating_; }
  bool bool_value() const { return bool_; }

 private:
  Kind kind_;
  std::string_view text_;
  union {
    std::int64_t signed_;
    std::uint64_t unsigned_;
    double floating_;
    bool bool_;
  };
};

// One field of a line: {"sku", sku}, {"qty", 2}.
struct LogField {
  std::string_view key;
  LogValue value;
};

// A field as a call keeps it: its key and its value spelled out, `text`
// telling a JSON line to quote it (a number or a bool is written bare).
struct KeptLogField {
  std::string key;
  std::string value;
  bool text = true;
};

}  // namespace fnrt::invocation
