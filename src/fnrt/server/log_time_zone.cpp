/*
 * Decides whether log times are local or UTC by checking that TZ leads to a real zone file. The
 * environment's values are turned into one path, and only a regular file with the right leading
 * bytes selects local time.
 */
#include "fnrt/server/log_time_zone.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace fnrt::server {
namespace {

constexpr const char* kDefaultZoneDirectory = "/usr/share/zoneinfo";
// Every compiled zone file begins with these four bytes.
constexpr char kZoneFileMagic[] = "TZif";
constexpr size_t kZoneFileMagicSize = 4;

bool IsZoneFile(const std::string& path) {
  struct stat info {};
  // Checked before open, because opening a FIFO for reading could block.
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[kZoneFileMagicSize] = {};
  ssize_t n;
  do {
    n = read(fd, magic, sizeof magic);
  } while (n < 0 && errno == EINTR);
  close(fd);
  // A file shorter than four bytes gives a short read and is refused.
  return n == static_cast<ssize_t>(kZoneFileMagicSize) &&
         std::memcmp(magic, kZoneFileMagic, kZoneFileMagicSize) == 0;
}

}  // namespace

LogTimeZone ChooseLogTimeZone(const char* tz, const char* tzdir) {
  if (tz == nullptr) return LogTimeZone::kLocal;
  std::string_view name(tz);
  if (name.empty() || name == "UTC") return LogTimeZone::kUtc;
  if (name[0] == ':') name.remove_prefix(1);
  if (name.empty()) return LogTimeZone::kUtc;
  std::string path;
  if (name[0] == '/') {
    path = std::string(name);
  } else {
    // With TZ ":Europe/Paris" and TZDIR unset, the path becomes /usr/share/zoneinfo/Europe/Paris.
    path = (tzdir != nullptr && *tzdir != '\0') ? tzdir : kDefaultZoneDirectory;
    path.append("/").append(name);
  }
  return IsZoneFile(path) ? LogTimeZone::kLocal : LogTimeZone::kUtc;
}

LogTimeZone LogTimeZoneFromEnvironment() {
  // localtime_r need not read TZ itself, so it is loaded here.
  tzset();
  return ChooseLogTimeZone(std::getenv("TZ"), std::getenv("TZDIR"));
}

}  // namespace fnrt::server
