/*
 * Formats messages as timestamped plain or JSON lines and writes them to one descriptor. WriteLine
 * takes the lock, reads the clock and has FormatLine build the text; FatalLine goes through
 * WriteLine before ending the process. FormatLine reads only const members, so it needs no lock.
 */
#include "fnrt/server/process_log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "fnrt/base/signal_safe_writer.h"
#include "fnrt/base/utc_timestamp.h"
#include "fnrt/json/writer.h"

namespace fnrt::server {
namespace {

// "YYYY/MM/DD HH:MM:SS " with a year of at least four digits: room for any
// year an int can hold.
constexpr size_t kTimestampRoom = 48;

}  // namespace

ProcessLog::ProcessLog(int fd, Clock clock, LogTimeZone zone, ProcessLogForm form)
    : fd_(fd), clock_(std::move(clock)), zone_(zone), form_(form) {}

std::string ProcessLog::FormatLine(std::chrono::system_clock::time_point when,
                                   std::string_view message) const {
  if (form_ == ProcessLogForm::kJson) {
    // Drops a single newline: "a\n\n" keeps its first one inside the JSON message.
    if (message.ends_with('\n')) message.remove_suffix(1);
    std::string line = R"({"time":")";
    base::AppendUtcTimestamp(line, when);
    line += R"(","level":"ERROR","request_id":null,"message":)";
    (void)json::AppendJsonString(message, line);
    line += "}\n";
    return line;
  }
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  if (zone_ == LogTimeZone::kLocal) {
    // localtime_r need not read TZ itself, so local stamps rely on an earlier tzset().
    localtime_r(&seconds, &parts);
  } else {
    gmtime_r(&seconds, &parts);
  }
  char stamp[kTimestampRoom];
  // The year is widened before 1900 is added, so a huge tm_year cannot overflow; tm_year 126 and
  // tm_mon 11 print as 2026/12.
  const int length = std::snprintf(stamp, sizeof stamp, "%04lld/%02d/%02d %02d:%02d:%02d ",
                                   static_cast<long long>(parts.tm_year) + 1900, parts.tm_mon + 1,
                                   parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(length) + message.size() + 1);
  line.append(stamp, static_cast<size_t>(length)).append(message);
  // The empty test comes first because back() on an empty view is undefined.
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void ProcessLog::WriteLine(std::string_view message) {
  std::lock_guard lock(mutex_);
  // Reading the clock under the lock keeps stamping in the order of writing.
  const std::string line = FormatLine(clock_(), message);
  // One write(2) per line; a failure has nowhere left to be reported.
  (void)base::WriteFully(fd_, line);
}

void ProcessLog::FatalLine(std::string_view message) {
  WriteLine(message);
  _exit(1);
}

}  // namespace fnrt::server
