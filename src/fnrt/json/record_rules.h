#pragma once

// How a described record meets JSON: the rule that makes its members' keys
// from their names, and whether it is decoded strictly. A record without
// rules keeps its members' names as keys and is decoded leniently.
//
//   struct Order { std::string ship_to; std::vector<Item> line_items; };
//   FN_RECORD(Order, (ship_to, fnrt::kRequired), line_items)
//   FN_JSON_RULES(Order, {.keys = fnrt::KeyNaming::kCamelCase, .strict = true})
//
// reads and writes {"shipTo":..., "lineItems":[...]}. A key given in
// FN_RECORD, as in (ship_to, "ship"), is taken as it stands; the rule makes
// the others. Either way two members with one key do not compile.
//
// The naming rules split a member's name into words at "_" and "-" and where
// a lower-case letter or digit meets an upper-case one ("shipTo", "ship_to"
// and "ShipTo" are the words ship and to; leading and trailing "_" are
// dropped), then join them:
//   kCamelCase   shipTo     (first word lower case, the others capitalised)
//   kPascalCase  ShipTo
//   kKebabCase   ship-to    (lower case, joined by "-")
//   kSnakeCase   ship_to    (lower case, joined by "_")
//
// Strict decoding (decode.h has the messages): keys are matched exactly, not
// by case folding; a key that names no member, and a member given twice, are
// refused. A member marked fnrt::kRequired is refused when its key is
// missing, strict or not.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fnrt/base/record.h"

namespace fnrt::json {

enum class KeyNaming : std::uint8_t { kAsDeclared, kCamelCase, kPascalCase, kKebabCase, kSnakeCase };

struct RecordRules {
  KeyNaming keys = KeyNaming::kAsDeclared;
  bool strict = false;
};

// Type names of the refusals of strict decoding and of required members.
inline constexpr std::string_view kUnknownFieldErrorType = "UnknownFieldError";
inline constexpr std::string_view kDuplicateFieldErrorType = "DuplicateFieldError";
inline constexpr std::string_view kMissingFieldErrorType = "MissingFieldError";

// Gives record `Type` its JSON rules, in the namespace that declares it,
// beside its FN_RECORD; the rules are written as a braced RecordRules.
#define FN_JSON_RULES(Type, ...)                                                                          \
  [[maybe_unused]] constexpr ::fnrt::json::RecordRules DescribeJsonRules(::fnrt::base::RecordTag<Type>) { \
    return ::fnrt::json::RecordRules __VA_ARGS__;                                                         \
  }

namespace internal {

// The rules of T: its own, found in its namespace, or the defaults.
template <class T>
constexpr RecordRules RulesOf() {
  if constexpr (requires { DescribeJsonRules(base::RecordTag<T>{}); }) {
    return DescribeJsonRules(base::RecordTag<T>{});
  } else {
    return {};
  }
}

constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr char ToLower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ToUpper(char c) { return IsLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// The most a rule can make of a name of `size` bytes: a separator before
// every letter.
constexpr std::size_t MaxKeySize(std::size_t size) { return 2 * size; }

// Writes the key that `rule` makes of `name` at `out` (room for
// MaxKeySize(name.size()) bytes) and returns its length.
constexpr std::size_t MakeKey(std::string_view name, KeyNaming rule, char* out) {
  std::size_t length = 0;
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '_' || c == '-') {
      in_word = false;
      continue;
    }
    // An upper-case letter begins a word after a lower-case letter or a
    // digit, and before a lower-case one in a run of capitals ("HTTPServer").
    const bool begins =
        !in_word ||
        (IsUpper(c) && i > 0 &&
         (IsLower(name[i - 1]) || IsDigit(name[i - 1]) || (i + 1 < name.size() && IsLower(name[i + 1]))));
    if (begins) {
      if (words > 0 && rule == KeyNaming::kKebabCase) out[length++] = '-';
      if (words > 0 && rule == KeyNaming::kSnakeCase) out[length++] = '_';
      const bool capital = rule == KeyNaming::kPascalCase || (rule == KeyNaming::kCamelCase && words > 0);
      out[length++] = capital ? ToUpper(c) : ToLower(c);
      ++words;
      in_word = true;
    } else {
      out[length++] = ToLower(c);
    }
  }
  return length;
}

}  // namespace internal
}  // namespace fnrt::json
