#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace fnrt::json {

// The index in `keys` of the key that the object key `key` names, or
// keys.size() when it names none: an exact match wins, else the first key
// equal to it under Unicode simple case folding (EqualFoldToAscii). `keys`
// are ASCII.
std::size_t MatchKey(std::string_view key, std::span<const std::string_view> keys);

// The index in `keys` of the key equal to `key` byte for byte, or
// keys.size() when there is none.
std::size_t MatchKeyExactly(std::string_view key, std::span<const std::string_view> keys);

}  // namespace fnrt::json
