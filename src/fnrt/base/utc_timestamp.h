#pragma once

#include <chrono>
#include <string>

namespace fnrt::base {

// Appends `when` in UTC to the millisecond, as "2026-12-21T11:23:57.123Z"
// (the year with at least four digits); times before 1970 round down.
void AppendUtcTimestamp(std::string& out, std::chrono::system_clock::time_point when);

}  // namespace fnrt::base
