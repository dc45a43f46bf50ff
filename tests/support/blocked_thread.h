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

}  // namespace test_support
