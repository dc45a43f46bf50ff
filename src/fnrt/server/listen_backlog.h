#pragma once

#include <string_view>

namespace fnrt::server {

// The backlog used when the system's limit cannot be read.
inline constexpr int kDefaultListenBacklog = 128;
// The largest backlog passed to listen(2).
inline constexpr int kMaxListenBacklog = 65535;

// The backlog from the text of a somaxconn file: its first whitespace-separated
// field as a decimal number, at most kMaxListenBacklog; kDefaultListenBacklog
// when the text is empty or the field is 0 or not a number.
int ParseListenBacklog(std::string_view contents);

// Reads and parses the file at `path`; kDefaultListenBacklog when it cannot be
// read.
int ReadListenBacklog(const char* path);

// The system's backlog limit, read from /proc/sys/net/core/somaxconn on each
// call. Start-up reads it once, before anything listens, and keeps it.
int SystemListenBacklog();

}  // namespace fnrt::server
