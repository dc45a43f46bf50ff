#pragma once

// The JSON keys of a described record, for the typed decoder and writer.
// The public templates include it, so it sits beside them rather than in
// internal/; its names, in json::internal, are no interface.

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>

#include "fnrt/base/record.h"
#include "fnrt/json/record_rules.h"

namespace fnrt::json::internal {

// The key that T's naming rule makes of the name of its field I, spelled
// once at compile time.
template <class T, std::size_t I>
struct RuleKey {
  static constexpr std::string_view kName = std::get<I>(base::RecordDescription<T>::kFields).name;
  struct Spelled {
    std::array<char, MaxKeySize(kName.size()) + 1> chars{};
    std::size_t size = 0;
  };
  static constexpr Spelled kSpelled = [] {
    Spelled spelled;
    spelled.size = MakeKey(kName, RulesOf<T>().keys, spelled.chars.data());
    return spelled;
  }();
  static constexpr std::string_view kKey{kSpelled.chars.data(), kSpelled.size};
};

// The key of T's field I: its own, else its name as declared or as the
// record's naming rule makes it.
template <class T, std::size_t I>
constexpr std::string_view KeyOf() {
  constexpr auto& field = std::get<I>(base::RecordDescription<T>::kFields);
  if constexpr (!field.key.empty()) {
    return field.key;
  } else if constexpr (RulesOf<T>().keys == KeyNaming::kAsDeclared) {
    return field.name;
  } else {
    return RuleKey<T, I>::kKey;
  }
}

// The JSON keys of a described record in declaration order, which members
// are required, and its rules.
template <class T>
struct RecordKeys {
  static constexpr std::size_t kCount =
      std::tuple_size_v<std::remove_cvref_t<decltype(base::RecordDescription<T>::kFields)>>;
  static constexpr auto kNames = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{KeyOf<T, I>()...};
  }
  (std::make_index_sequence<kCount>());
  static constexpr auto kRequired =
      std::apply([](const auto&... field) { return std::array<bool, sizeof...(field)>{field.required...}; },
                 base::RecordDescription<T>::kFields);
  static constexpr RecordRules kRules = RulesOf<T>();

  static constexpr bool kAnyRequired = [] {
    for (bool required : kRequired) {
      if (required) return true;
    }
    return false;
  }();

  static constexpr bool NamesDiffer() {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      for (std::size_t j = i + 1; j < kNames.size(); ++j) {
        if (kNames[i] == kNames[j]) return false;
      }
    }
    return true;
  }
  static_assert(NamesDiffer(),
                "fnrt json: two members of a record have one JSON key; give one of them a key of its own");
};

}  // namespace fnrt::json::internal
