#pragma once

namespace fnrt::server {

// The zone in which log timestamps are written.
enum class LogTimeZone {
  kUtc,    // UTC
  kLocal,  // the C library's local time, after tzset(): TZ, else /etc/localtime
};

// Chooses the log zone from the value of TZ (null when unset) and of TZDIR
// (null when unset):
// - unset: local time, which the C library takes from /etc/localtime (UTC when
//   that file is missing);
// - empty or "UTC": UTC;
// - a zone name, or ":name": local time when the zone file exists and is a zone
//   file (TZDIR or /usr/share/zoneinfo joined with the name, or the name itself
//   when it is an absolute path), else UTC.
// The C library would read a name it cannot load as a POSIX rule ("EST5"
// meaning five hours west); a name that names no zone file means UTC here.
LogTimeZone ChooseLogTimeZone(const char* tz, const char* tzdir);

// ChooseLogTimeZone for this process's environment. Calls tzset() so that
// localtime_r uses the zone from then on.
LogTimeZone LogTimeZoneFromEnvironment();

}  // namespace fnrt::server
