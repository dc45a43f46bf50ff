/*
 * Splits a time into whole seconds and leftover milliseconds, then formats both as one UTC text.
 */
#include "fnrt/base/utc_timestamp.h"

#include <cstdio>
#include <ctime>

namespace fnrt::base {

void AppendUtcTimestamp(std::string& out, std::chrono::system_clock::time_point when) {
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(when);
  // Flooring keeps the leftover within 0 to 999 even before 1970: -1 ms gives second -1 and
  // leftover 999.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(millis);
  const std::time_t whole = std::chrono::system_clock::to_time_t(seconds);
  std::tm parts{};
  gmtime_r(&whole, &parts);
  const auto fraction = static_cast<int>((millis - seconds).count());
  // Room for any year an int holds.
  char text[48];
  // Widening tm_year before adding 1900 keeps the sum from overflowing int.
  const int length = std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d.%03dZ",
                                   static_cast<long long>(parts.tm_year) + 1900, parts.tm_mon + 1,
                                   parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, fraction);
  out.append(text, static_cast<std::size_t>(length));
}

}  // namespace fnrt::base
