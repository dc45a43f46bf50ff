/*
 * Computes a CPU count from two limits and keeps the smaller. UsableCpus counts the affinity mask,
 * then asks CgroupQuotaCpus, which finds the process's cgroup through /proc, reads that group's
 * cpu.max and has CpusOfQuota parse it. Throughout, 0 means no bound, so an unreadable file or an
 * odd line leaves the affinity count as it is.
 */
#include "fnrt/rpc/internal/usable_cpus.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <charconv>
#include <string>

namespace fnrt::rpc {
namespace {

// The start of a small file (a /proc or /sys entry), empty when unreadable.
std::string ReadSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[512];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The cgroup (v2) the process is in, from its "0::/path" line.
std::string OwnCgroupPath() {
  const std::string text = ReadSmallFile("/proc/self/cgroup");
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, 3, "0::") == 0) return text.substr(at + 3, end - at - 3);
    at = end + 1;
  }
  return {};
}

std::size_t CgroupQuotaCpus() {
  const std::string own = OwnCgroupPath();
  // The mount's top directory is tried only when the process's own group gives no readable
  // cpu.max.
  for (const std::string& dir : {"/sys/fs/cgroup" + own, std::string("/sys/fs/cgroup")}) {
    const std::string line = ReadSmallFile(dir + "/cpu.max");
    if (!line.empty()) return CpusOfQuota(line);
  }
  return 0;
}

}  // namespace

std::size_t CpusOfQuota(std::string_view cpu_max) {
  const std::size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return 0;
  const std::string_view quota_text = cpu_max.substr(0, space);
  std::string_view period_text = cpu_max.substr(space + 1);
  while (!period_text.empty() && (period_text.back() == '\n' || period_text.back() == ' ')) {
    period_text.remove_suffix(1);
  }
  unsigned long long quota = 0;
  unsigned long long period = 0;
  // A quota of "max" has no leading digits, so from_chars fails and the line counts as no bound.
  // Testing the period for 0 also protects the division below.
  if (std::from_chars(quota_text.data(), quota_text.data() + quota_text.size(), quota).ec != std::errc() ||
      std::from_chars(period_text.data(), period_text.data() + period_text.size(), period).ec !=
          std::errc() ||
      quota == 0 || period == 0) {
    return 0;  // "max", or not a bound
  }
  // Rounds up: "150000 100000" gives 249999 / 100000 = 2, and a quota of half a period still gives
  // 1.
  return static_cast<std::size_t>((quota + period - 1) / period);
}

std::size_t UsableCpus() {
  std::size_t cpus = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  if (const std::size_t quota = CgroupQuotaCpus(); quota > 0 && quota < cpus) cpus = quota;
  return cpus < 1 ? 1 : cpus;
}

}  // namespace fnrt::rpc
