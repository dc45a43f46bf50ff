// The log's timestamps are the current time in the zone that TZ names.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <ctime>
#include <string>

#include "process/function_process.h"
#include "process/log_lines.h"

namespace process_testing {
namespace {

struct ZoneCase {
  std::vector<std::string> environment;
  long offset_seconds;  // of the zone from UTC, now
};

class LogTimeTest : public testing::TestWithParam<ZoneCase> {};

TEST_P(LogTimeTest, StampIsNowInTheNamedZone) {
  const ZoneCase& c = GetParam();
  std::vector<std::string> environment = c.environment;
  environment.push_back("_LAMBDA_SERVER_PORT=65536");
  FunctionProcess process({.environment = environment});
  ASSERT_TRUE(process.WaitForExit());
  const std::time_t now = std::time(nullptr);
  const auto lines = ParseLogLines(process.Stderr());
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  const long difference = static_cast<long>((*lines)[0].stamp_as_utc - c.offset_seconds - now);
  EXPECT_LE(std::labs(difference), 5) << "stamp off by " << difference << " s";
}

constexpr long kTokyo = 9 * 3600;  // no daylight saving time

INSTANTIATE_TEST_SUITE_P(Zones, LogTimeTest,
                         testing::Values(ZoneCase{{"TZ=UTC"}, 0}, ZoneCase{{"TZ="}, 0},
                                         ZoneCase{{"TZ=Asia/Tokyo"}, kTokyo},
                                         ZoneCase{{"TZ=:Asia/Tokyo"}, kTokyo},
                                         ZoneCase{{"TZ=Nowhere/Special"}, 0},
                                         // A POSIX rule names no zone file: UTC, not five hours west.
                                         ZoneCase{{"TZ=EST5"}, 0},
                                         ZoneCase{{"TZ=Tokyo", "TZDIR=/usr/share/zoneinfo/Asia"}, kTokyo}));

}  // namespace
}  // namespace process_testing
