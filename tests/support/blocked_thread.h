#pragma once

// For a test that must act only once another of its threads is asleep in a
// given system call (a read waiting for bytes, a wait for a wake-up): the
// kernel says which call a sleeping thread is in, in
// /proc/self/task/<tid>/syscall. Acting before then would let the test pass
// without the wake-up it means to show.

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/eventually.h"

namespace test_support {

// The calling thread's id, as /proc/self/task names it.
inline pid_t ThisThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The number of the system call that thread `tid` of this process sleeps
// in; -1 while it runs (or has ended).
inline long SyscallSleptIn(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(file >> first) || first == "running") return -1;
  try {
    return std::stol(first);
  } catch (...) {
    return -1;
  }
}

// Waits up to `limit` until thread `tid` of this process sleeps in the
// system call `number` (SYS_ppoll, SYS_futex...); true when it does.
inline bool SleepsIn(pid_t tid, long number,
                     std::chrono::steady_clock::duration limit = std::chrono::seconds(10)) {
  return Eventually([&] { return SyscallSleptIn(tid) == number; }, limit);
}

// Whether some thread of this process sleeps now in the system call
// `number` with `first_argument` (a descriptor, say) as its first argument.
inline bool SomeThreadSleepsIn(long number, long first_argument) {
  std::error_code error;  // a thread that ends meanwhile is passed over
  for (std::filesystem::directory_iterator task("/proc/self/task", error), end; !error && task != end;
       task.increment(error)) {
    std::ifstream file(task->path() / "syscall");
    std::string call, argument;
    if (!(file >> call >> argument) || call == "running") continue;
    try {
      if (std::stol(call) == number && std::stol(argument, nullptr, 16) == first_argument) return true;
    } catch (...) {
    }
  }
  return false;
}

}  // namespace test_support
