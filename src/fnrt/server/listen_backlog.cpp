/*
 * Turns the kernel's limit on listen queues into a backlog value. A failed open or read and
 * unusable text lead to the default instead of an error, so callers get a number from 1 to
 * kMaxListenBacklog.
 */
#include "fnrt/server/listen_backlog.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace fnrt::server {
namespace {

constexpr const char* kSomaxconnPath = "/proc/sys/net/core/somaxconn";
// The file holds one small number; anything past this is not looked at.
constexpr size_t kSomaxconnReadLimit = 64;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

int ParseListenBacklog(std::string_view contents) {
  size_t start = 0;
  while (start < contents.size() && IsSpace(contents[start])) ++start;
  size_t end = start;
  while (end < contents.size() && !IsSpace(contents[end])) ++end;
  const std::string_view field = contents.substr(start, end - start);
  if (field.empty()) return kDefaultListenBacklog;
  long value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return kDefaultListenBacklog;
    value = value * 10 + (c - '0');
    // Capping inside the loop prevents overflow on long numbers. It also returns before later
    // characters are checked: "70000x" gives 65535, but "128x" gives the default.
    if (value > kMaxListenBacklog) return kMaxListenBacklog;
  }
  return value == 0 ? kDefaultListenBacklog : static_cast<int>(value);
}

int ReadListenBacklog(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kDefaultListenBacklog;
  std::array<char, kSomaxconnReadLimit> buffer{};
  ssize_t n;
  do {
    n = read(fd, buffer.data(), buffer.size());
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return kDefaultListenBacklog;
  // The length comes from n, since read adds no terminating null.
  return ParseListenBacklog(std::string_view(buffer.data(), static_cast<size_t>(n)));
}

int SystemListenBacklog() { return ReadListenBacklog(kSomaxconnPath); }

}  // namespace fnrt::server
