#pragma once

// How an error text quotes a name taken from a received definition: whole up
// to kQuotedNameBytes bytes, else its first kQuotedNameBytes bytes and "...".
// A peer can make a name as long as a message; quoted whole, one definition
// would make every later error reply as long.

#include <cstddef>
#include <string>
#include <string_view>

namespace fnrt::valuestream {

inline constexpr std::size_t kQuotedNameBytes = 1024;

inline std::string QuotedName(std::string_view name) {
  if (name.size() <= kQuotedNameBytes) return std::string(name);
  std::string quoted(name.substr(0, kQuotedNameBytes));
  quoted += "...";
  return quoted;
}

}  // namespace fnrt::valuestream
