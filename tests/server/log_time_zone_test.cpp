/*
 * Checks whether the log stamps local time or UTC for given values of TZ and of the zone
 * directory. Both are passed as arguments, so the test leaves the environment alone, but the
 * expected results rely on the host's /etc/localtime and its files under /usr/share/zoneinfo.
 */
#include "fnrt/server/log_time_zone.h"

#include <gtest/gtest.h>

#include <string>

namespace fnrt::server {
namespace {

struct ZoneCase {
  // Null means unset, which differs from empty: null gives local time, "" gives UTC.
  const char* tz;
  const char* tzdir;
  LogTimeZone zone;
};

TEST(LogTimeZoneTest, ChoosesLocalOnlyForLoadableZones) {
  // A relative name is looked up under tzdir when one is given: "Tokyo" loads from
  // /usr/share/zoneinfo/Asia, while "Asia/Tokyo" under /nonexistent falls back to UTC.
  const ZoneCase cases[] = {
      {nullptr, nullptr, LogTimeZone::kLocal},  // /etc/localtime
      {"", nullptr, LogTimeZone::kUtc},
      {"UTC", nullptr, LogTimeZone::kUtc},
      {"Asia/Tokyo", nullptr, LogTimeZone::kLocal},
      {":Asia/Tokyo", nullptr, LogTimeZone::kLocal},
      {":/usr/share/zoneinfo/Asia/Tokyo", nullptr, LogTimeZone::kLocal},
      {"/usr/share/zoneinfo/Asia/Tokyo", nullptr, LogTimeZone::kLocal},
      {"Nowhere/Special", nullptr, LogTimeZone::kUtc},
      {"EST5", nullptr, LogTimeZone::kUtc},          // a POSIX rule, not a zone file
      {"Asia", nullptr, LogTimeZone::kUtc},          // a directory
      {"zone1970.tab", nullptr, LogTimeZone::kUtc},  // a file that is no zone
      {":", nullptr, LogTimeZone::kUtc},
      {":/nonexistent/zone", nullptr, LogTimeZone::kUtc},
      {"Asia/Tokyo", "/nonexistent", LogTimeZone::kUtc},
      {"Tokyo", "/usr/share/zoneinfo/Asia", LogTimeZone::kLocal},
  };
  for (const ZoneCase& c : cases) {
    EXPECT_EQ(ChooseLogTimeZone(c.tz, c.tzdir), c.zone)
        << (c.tz ? c.tz : "(unset)") << " in " << (c.tzdir ? c.tzdir : "(default)");
  }
}

}  // namespace
}  // namespace fnrt::server
