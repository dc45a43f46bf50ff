#pragma once

// The JSON keys of a described record, for the typed decoder and writer.
// The public templates include it, so it sits beside them rather than in
// internal/; its names, in json::internal, are no interface.

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>

#include "fnrt/base/record.h"

namespace fnrt::json::internal {

// The JSON keys of a described record: its field names in declaration order.
template <class T>
struct RecordKeys {
  static constexpr auto kNames = std::apply(
      [](const auto&... field) { return std::array<std::string_view, sizeof...(field)>{field.name...}; },
      base::RecordDescription<T>::kFields);

  static constexpr bool NamesDiffer() {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      for (std::size_t j = i + 1; j < kNames.size(); ++j) {
        if (kNames[i] == kNames[j]) return false;
      }
    }
    return true;
  }
  static_assert(NamesDiffer(), "the fields of a record read or written as JSON need distinct names");
};

}  // namespace fnrt::json::internal
