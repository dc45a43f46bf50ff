#pragma once

// The words a type-mismatch message uses for the type it could not decode
// into, spelled once at compile time:
//   std::string                    string
//   bool                           bool
//   integers                       int8 .. int64, uint8 .. uint64 (by width)
//   float, double                  float, double
//   json::RawJson                  raw JSON
//   std::vector<T>                 list of <T>
//   std::array<T, 3>               array of 3 <T>
//   std::map<std::string, T>       map of string to <T> (unordered alike)
//   std::optional<T>               <T>: an optional is named as its value
//   a described record             its described name ("record" if unnamed)
// so std::map<std::string, std::vector<Item>> is "map of string to list of
// Item". kTypeName<T> is a view of a constant: naming a type allocates
// nothing.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "fnrt/base/record.h"
#include "fnrt/json/raw_json.h"
#include "fnrt/json/type_kinds.h"

namespace fnrt::json {

namespace internal {

// Appends `words` at out[at] (when `out` is not null) and returns the end.
constexpr std::size_t PutWords(char* out, std::size_t at, std::string_view words) {
  if (out != nullptr) {
    for (std::size_t i = 0; i < words.size(); ++i) out[at + i] = words[i];
  }
  return at + words.size();
}

constexpr std::size_t PutCount(char* out, std::size_t at, std::size_t count) {
  char digits[20] = {};
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + count % 10);
    count /= 10;
  } while (count != 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (out != nullptr) out[at + i] = digits[n - 1 - i];
  }
  return at + n;
}

template <class T>
inline constexpr bool kUnnamedType = false;

// Spells the name of T at out[at]; with a null `out`, only measures it.
template <class T>
constexpr std::size_t SpellTypeName(char* out, std::size_t at) {
  if constexpr (std::same_as<T, std::string>) {
    return PutWords(out, at, "string");
  } else if constexpr (std::same_as<T, bool>) {
    return PutWords(out, at, "bool");
  } else if constexpr (Integer<T>) {
    at = PutWords(out, at, std::is_signed_v<T> ? "int" : "uint");
    return PutCount(out, at, sizeof(T) * 8);
  } else if constexpr (std::same_as<T, float>) {
    return PutWords(out, at, "float");
  } else if constexpr (std::same_as<T, double>) {
    return PutWords(out, at, "double");
  } else if constexpr (std::same_as<T, RawJson>) {
    return PutWords(out, at, "raw JSON");
  } else if constexpr (Optional<T>) {
    return SpellTypeName<typename T::value_type>(out, at);
  } else if constexpr (Vector<T>) {
    at = PutWords(out, at, "list of ");
    return SpellTypeName<typename T::value_type>(out, at);
  } else if constexpr (StdArray<T>) {
    at = PutWords(out, at, "array of ");
    at = PutCount(out, at, std::tuple_size_v<T>);
    at = PutWords(out, at, " ");
    return SpellTypeName<typename T::value_type>(out, at);
  } else if constexpr (TextMap<T>) {
    at = PutWords(out, at, "map of string to ");
    return SpellTypeName<typename T::mapped_type>(out, at);
  } else if constexpr (base::DescribedRecord<T>) {
    constexpr std::string_view name = base::RecordDescription<T>::kName;
    return PutWords(out, at, name.empty() ? std::string_view("record") : name);
  } else {
    static_assert(kUnnamedType<T>, "json::kTypeName: not a type the JSON decoder knows");
    return at;
  }
}

template <class T>
struct TypeNameText {
  static constexpr std::size_t kSize = SpellTypeName<T>(nullptr, 0);
  static constexpr std::array<char, kSize> kChars = [] {
    std::array<char, kSize> chars{};
    SpellTypeName<T>(chars.data(), 0);
    return chars;
  }();
};

}  // namespace internal

// The plain words for the decoding target T, as in the table above.
template <class T>
inline constexpr std::string_view kTypeName{internal::TypeNameText<T>::kChars.data(),
                                            internal::TypeNameText<T>::kSize};

}  // namespace fnrt::json
