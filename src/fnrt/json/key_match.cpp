/*
 * Finds an object key by linear scan, exact bytes before case folding.
 */
#include "fnrt/json/key_match.h"

#include "fnrt/json/case_fold.h"

namespace fnrt::json {

std::size_t MatchKey(std::string_view key, std::span<const std::string_view> keys) {
  // Every key is tried exactly first: with keys "ID" and "id", the text "id" gives 1, where
  // folding alone would give 0.
  if (const std::size_t exact = MatchKeyExactly(key, keys); exact < keys.size()) return exact;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (EqualFoldToAscii(key, keys[i])) return i;
  }
  return keys.size();
}

std::size_t MatchKeyExactly(std::string_view key, std::span<const std::string_view> keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (key == keys[i]) return i;
  }
  return keys.size();
}

}  // namespace fnrt::json
