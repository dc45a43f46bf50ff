#include "fnrt/json/key_match.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>

namespace fnrt::json {
namespace {

TEST(MatchKey, ExactMatchWinsElseTheFirstFoldedOne) {
  // "Env" and "env" fold together: an exact match picks its own, a folded one
  // the first.
  constexpr std::array<std::string_view, 3> kKeys = {"Env", "env", "custom"};
  struct MatchCase {
    std::string_view key;
    std::size_t index;
  };
  const MatchCase cases[] = {
      {"Env", 0},    {"env", 1},    {"ENV", 0},           {"eNv", 0},
      {"custom", 2}, {"CUSTOM", 2}, {"cu\xc5\xbftom", 2},  // U+017F long s
      {"", 3},       {"en", 3},     {"envs", 3},          {"cu\xff", 3},
  };
  for (const MatchCase& c : cases) {
    EXPECT_EQ(MatchKey(c.key, kKeys), c.index) << c.key;
  }
  EXPECT_EQ(MatchKey("a", {}), 0u);
}

}  // namespace
}  // namespace fnrt::json
