/*
 * Checks that an errno value becomes a lower-case description, and that lowering the first letter
 * spares a leading acronym.
 */
#include "fnrt/base/system_error_text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace fnrt::base {
namespace {

TEST(SystemErrorTextTest, StandardLowerCaseDescriptions) {
  const std::pair<int, const char*> cases[] = {
      {EADDRINUSE, "address already in use"},
      {EMFILE, "too many open files"},
      {ENFILE, "too many open files in system"},
      {EACCES, "permission denied"},
      {EADDRNOTAVAIL, "cannot assign requested address"},
      {ECONNREFUSED, "connection refused"},
      {EINVAL, "invalid argument"},
  };
  for (const auto& [number, text] : cases) EXPECT_EQ(SystemErrorText(number), text) << number;
}

// 100000 lies beyond the numbers the platform assigns, so there is no description and the number
// itself must appear.
TEST(SystemErrorTextTest, UnknownNumberNamesIt) { EXPECT_EQ(SystemErrorText(100000), "errno 100000"); }

TEST(SystemErrorTextTest, LeadingAcronymKeepsItsCapitals) {
  EXPECT_EQ(LowerCaseDescription("RPC struct is bad"), "RPC struct is bad");
  EXPECT_EQ(LowerCaseDescription("Name or service not known"), "name or service not known");
  // An empty text has no first letter to lower and comes back empty.
  EXPECT_EQ(LowerCaseDescription(""), "");
}

}  // namespace
}  // namespace fnrt::base
