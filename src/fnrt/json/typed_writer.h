#pragma once

// The typed writer behind json::AppendJson, dispatched at compile time on
// the value's type; write.h states the rules. It writes into a std::string
// or a byte vector alike.
// The public templates include it, so it sits beside them rather than in
// internal/; its names, in json::internal, are no interface.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "fnrt/base/error.h"
#include "fnrt/base/record.h"
#include "fnrt/json/raw_json.h"
#include "fnrt/json/record_keys.h"
#include "fnrt/json/type_kinds.h"
#include "fnrt/json/writer.h"

namespace fnrt::json::internal {

using base::Error;

// Which values the writer knows; a record counts by being described, its
// fields checked where it is written.
template <class T>
struct IsWritable
    : std::bool_constant<std::same_as<T, std::string> || std::same_as<T, std::string_view> ||
                         std::same_as<T, const char*> || std::same_as<T, char*> || std::same_as<T, bool> ||
                         Integer<T> || Floating<T> || std::same_as<T, std::nullptr_t> ||
                         std::same_as<T, RawJson> || base::DescribedRecord<T>> {};
template <std::size_t N>
struct IsWritable<char[N]> : std::true_type {};
template <class E, class A>
struct IsWritable<std::vector<E, A>> : IsWritable<E> {};
template <class E, std::size_t N>
struct IsWritable<std::array<E, N>> : IsWritable<E> {};
template <class V>
struct IsWritable<std::optional<V>> : IsWritable<V> {};
template <class V, class C, class A>
struct IsWritable<std::map<std::string, V, C, A>> : IsWritable<V> {};
template <class V, class H, class E, class A>
struct IsWritable<std::unordered_map<std::string, V, H, E, A>> : IsWritable<V> {};

inline void Put(std::string& out, std::string_view text) { out.append(text); }
inline void Put(std::vector<std::uint8_t>& out, std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  out.insert(out.end(), bytes, bytes + text.size());
}
inline void Put(std::string& out, char c) { out.push_back(c); }
inline void Put(std::vector<std::uint8_t>& out, char c) { out.push_back(static_cast<std::uint8_t>(c)); }

// The text of a finite number at `buffer`; its length, or 0 for NaN and the
// infinities.
std::size_t FormatFloat(double value, char* buffer);
std::size_t FormatFloat(float value, char* buffer);
inline constexpr std::size_t kFloatTextMax = 32;
// The "UnsupportedValueError" for a NaN or an infinity.
Error UnsupportedFloat(double value);

// A RawJson text checked and without its surrounding whitespace, or the
// check's "SyntaxError".
Error TrimmedRawJson(const RawJson& raw, std::string_view& text);

// True when a key is written as it stands between quotes.
constexpr bool IsPlainKey(std::string_view name) {
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

// What comes before the value of field I of record T: "{" or "," then the
// quoted name and ":", spelled once at compile time when the name needs no
// escape.
template <class T, std::size_t I>
struct FieldLead {
  static constexpr std::string_view kName = RecordKeys<T>::kNames[I];
  static constexpr bool kPlain = IsPlainKey(kName);
  static constexpr std::array<char, kName.size() + 4> kChars = [] {
    std::array<char, kName.size() + 4> chars{};
    chars[0] = I == 0 ? '{' : ',';
    chars[1] = '"';
    for (std::size_t i = 0; i < kName.size(); ++i) chars[2 + i] = kName[i];
    chars[kName.size() + 2] = '"';
    chars[kName.size() + 3] = ':';
    return chars;
  }();
  static constexpr std::string_view kText{kChars.data(), kChars.size()};
};

template <class Out, class T>
Error AppendRecord(const T& value, Out& out);
template <class Out, class T>
Error AppendMap(const T& value, Out& out);

// Appends the text of `value`; on failure what was appended is left for the
// caller to cut off.
template <class Out, class T>
Error Append(const T& value, Out& out) {
  if constexpr (std::same_as<T, std::string> || std::same_as<T, std::string_view>) {
    return AppendJsonString(value, out);
  } else if constexpr (std::same_as<T, const char*> || std::same_as<T, char*>) {
    if (value == nullptr) {
      Put(out, "null");
      return Error();
    }
    return AppendJsonString(std::string_view(value), out);
  } else if constexpr (std::is_array_v<T>) {  // up to its first NUL, never past its end
    const char* const end = std::find(value, value + std::extent_v<T>, '\0');
    return AppendJsonString(std::string_view(value, static_cast<std::size_t>(end - value)), out);
  } else if constexpr (std::same_as<T, bool>) {
    Put(out, value ? std::string_view("true") : std::string_view("false"));
  } else if constexpr (Integer<T>) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof(digits), value);
    Put(out, std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)));
  } else if constexpr (Floating<T>) {
    char text[kFloatTextMax];
    const std::size_t length = FormatFloat(value, text);
    if (length == 0) return UnsupportedFloat(value);
    Put(out, std::string_view(text, length));
  } else if constexpr (std::same_as<T, std::nullptr_t>) {
    Put(out, "null");
  } else if constexpr (std::same_as<T, RawJson>) {
    std::string_view text;
    if (Error syntax = TrimmedRawJson(value, text)) return syntax;
    Put(out, text);
  } else if constexpr (Optional<T>) {
    if (!value) {
      Put(out, "null");
      return Error();
    }
    return Append(*value, out);
  } else if constexpr (Vector<T> || StdArray<T>) {
    Put(out, '[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) Put(out, ',');
      first = false;
      if (Error failure = Append<Out, typename T::value_type>(element, out)) return failure;
    }
    Put(out, ']');
  } else if constexpr (TextMap<T>) {
    return AppendMap(value, out);
  } else if constexpr (base::DescribedRecord<T>) {
    return AppendRecord(value, out);
  } else {
    static_assert(IsWritable<T>::value, "json::AppendJson: not a kind the JSON writer knows");
  }
  return Error();
}

template <class Out, class T, std::size_t I>
Error AppendField(const T& value, Out& out) {
  using Lead = FieldLead<T, I>;
  if constexpr (Lead::kPlain) {
    Put(out, Lead::kText);
  } else {
    Put(out, Lead::kText[0]);
    (void)AppendJsonString(Lead::kName, out);
    Put(out, ':');
  }
  const auto& field = std::get<I>(base::RecordDescription<T>::kFields);
  using Member = typename std::remove_cvref_t<decltype(field)>::MemberType;
  static_assert(IsWritable<Member>::value,
                "json::AppendJson: every field of a described record must be writable");
  return Append<Out, Member>(value.*(field.member), out);
}

template <class Out, class T>
Error AppendRecord(const T& value, Out& out) {
  constexpr std::size_t kCount = RecordKeys<T>::kNames.size();
  if constexpr (kCount == 0) {
    Put(out, "{}");
    return Error();
  } else {
    Error failure;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)(((failure = AppendField<Out, T, I>(value, out)).ok()) && ...);
    }
    (std::make_index_sequence<kCount>());
    if (failure) return failure;
    Put(out, '}');
    return Error();
  }
}

template <class Out, class T>
Error AppendMap(const T& value, Out& out) {
  using Value = typename T::mapped_type;
  using Entry = typename T::value_type;
  auto append_entry = [&out](const Entry& entry, bool first) -> Error {
    Put(out, first ? '{' : ',');
    (void)AppendJsonString(entry.first, out);
    Put(out, ':');
    return Append<Out, Value>(entry.second, out);
  };
  if (value.empty()) {
    Put(out, "{}");
    return Error();
  }
  bool first = true;
  if constexpr (requires { value.key_comp(); }) {
    for (const Entry& entry : value) {
      if (Error failure = append_entry(entry, first)) return failure;
      first = false;
    }
  } else {
    std::vector<const Entry*> sorted;
    sorted.reserve(value.size());
    for (const Entry& entry : value) sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(),
              [](const Entry* a, const Entry* b) { return a->first < b->first; });
    for (const Entry* entry : sorted) {
      if (Error failure = append_entry(*entry, first)) return failure;
      first = false;
    }
  }
  Put(out, '}');
  return Error();
}

// Appends `value`, or on failure leaves `out` as it was.
template <class T, class Out>
Error AppendValue(const T& value, Out& out) {
  const std::size_t mark = out.size();
  Error failure = Append<Out, T>(value, out);
  if (failure) out.resize(mark);
  return failure;
}

}  // namespace fnrt::json::internal
