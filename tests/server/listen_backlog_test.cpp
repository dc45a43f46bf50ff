/*
 * Checks how the text of a backlog setting becomes a number from 1 to 65535, with 128 standing in
 * for unusable text.
 */
#include "fnrt/server/listen_backlog.h"

#include <gtest/gtest.h>

#include <string>

namespace fnrt::server {
namespace {

TEST(ListenBacklogTest, ParsesFirstFieldWithinLimits) {
  // A field must be a number as a whole, so "12x" gives 128 and not 12. Too large a value is
  // capped instead of refused, even one that overflows 64 bits.
  const std::pair<std::string, int> cases[] = {
      {"4096\n", 4096},   {"  511 \n", 511},  {"1", 1},           {"", 128},
      {"\n", 128},        {"0\n", 128},       {"abc\n", 128},     {"12x\n", 128},
      {"-5\n", 128},      {"65535\n", 65535}, {"65536\n", 65535}, {"99999999999999999999\n", 65535},
      {"200 300\n", 200},
  };
  for (const auto& [contents, backlog] : cases) EXPECT_EQ(ParseListenBacklog(contents), backlog) << contents;
}

TEST(ListenBacklogTest, UnreadableFileMeansDefault) {
  EXPECT_EQ(ReadListenBacklog("/nonexistent/somaxconn"), kDefaultListenBacklog);
  // Opens but reads as empty, unlike the missing path above.
  EXPECT_EQ(ReadListenBacklog("/dev/null"), kDefaultListenBacklog);
}

TEST(ListenBacklogTest, SystemBacklogIsUsableAndSteady) {
  const int backlog = SystemListenBacklog();
  EXPECT_GE(backlog, 1);
  EXPECT_LE(backlog, kMaxListenBacklog);
  EXPECT_EQ(SystemListenBacklog(), backlog);
}

}  // namespace
}  // namespace fnrt::server
