#pragma once

// What a process uses, read from outside it for the tests that bound a cost
// or wait for the process to be done with something: its threads and
// resident memory (from /proc/<pid>/status, once they hold still), its open
// sockets, and its CPU time to the nanosecond.

#include <dirent.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace test_support {

// A line of /proc/<pid>/status as a number ("Threads", "VmRSS" in KiB); -1
// when it cannot be read.
inline long StatusNumber(pid_t pid, std::string_view name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = std::string(name) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
  }
  return -1;
}

// The thread count of `pid` once it has held still for `still_for` (15 s at
// most). A second is longer than a serving thread that stood by idles
// before it goes; a thread just joined leaves /proc within milliseconds.
inline long SettledThreadCount(pid_t pid, std::chrono::milliseconds still_for = std::chrono::seconds(1)) {
  using Clock = std::chrono::steady_clock;
  const auto step = std::min<std::chrono::milliseconds>(still_for / 10 + std::chrono::milliseconds(1),
                                                        std::chrono::milliseconds(100));
  long last = StatusNumber(pid, "Threads");
  auto still_since = Clock::now();
  for (const auto until = still_since + std::chrono::seconds(15); Clock::now() < until;) {
    std::this_thread::sleep_for(step);  // pacing the readings
    const long now = StatusNumber(pid, "Threads");
    if (now != last) {
      last = now;
      still_since = Clock::now();
    } else if (Clock::now() - still_since >= still_for) {
      break;
    }
  }
  return last;
}

// The VmRSS of `pid` in KiB once it has stopped moving (three equal readings
// 200 ms apart, 10 s at most).
inline long SettledRssKiB(pid_t pid) {
  using Clock = std::chrono::steady_clock;
  long last = StatusNumber(pid, "VmRSS");
  int same = 0;
  for (const auto until = Clock::now() + std::chrono::seconds(10); same < 2 && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // pacing the readings
    const long now = StatusNumber(pid, "VmRSS");
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// The sockets `pid` holds open, from /proc/<pid>/fd; -1 when unreadable.
inline long OpenSocketCount(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(folder.c_str());
  if (fds == nullptr) return -1;
  long count = 0;
  char target[64];
  while (const dirent* entry = readdir(fds)) {
    const std::string path = folder + "/" + entry->d_name;
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("socket:")) ++count;
  }
  closedir(fds);
  return count;
}

// The CPU time `pid` has used so far, all its threads, those gone included,
// to the nanosecond: unlike the clock ticks of /proc/<pid>/stat, a few calls'
// worth never reads as 0. Negative when it cannot be read.
inline std::chrono::nanoseconds CpuTime(pid_t pid) {
  clockid_t clock{};
  timespec used{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0) {
    return std::chrono::nanoseconds(-1);
  }
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

}  // namespace test_support
