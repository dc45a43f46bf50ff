#include "fnrt/server/process_runtime.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace fnrt::server {
namespace {

// The threads of this process, from /proc/self/task.
int ThreadCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

// The thread count once a thread that has just been joined is gone from
// /proc too: the kernel lists an exiting thread a little past its join.
int SettledThreadCount() {
  int count = ThreadCount();
  for (int tries = 0; tries < 200; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int now = ThreadCount();
    if (now == count) return count;
    count = now;
  }
  return count;
}

TEST(ProcessRuntime, ReadsTheEnvironmentSettingsOnceWhenBuilt) {
  ASSERT_EQ(setenv("AWS_LAMBDA_FUNCTION_NAME", "first", 1), 0);
  ASSERT_EQ(setenv("AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "256", 1), 0);
  ProcessRuntime runtime;
  ASSERT_EQ(setenv("AWS_LAMBDA_FUNCTION_NAME", "second", 1), 0);
  EXPECT_EQ(runtime.environment().function_name, "first");
  EXPECT_EQ(runtime.environment().memory_limit_mb, 256);
  EXPECT_GE(runtime.listen_backlog(), 1);
}

TEST(ProcessRuntime, StartsNoThread) {
  // A thread made and joined first, so that a sanitizer's helper thread,
  // started with the first thread of a process, is counted in `before`.
  std::thread([] {}).join();
  const int before = SettledThreadCount();
  ProcessRuntime runtime;
  EXPECT_EQ(ThreadCount(), before) << "building the runtime started a thread";
  EXPECT_EQ(runtime.serving().live_threads(), 0u) << "serving threads come with the first connection";
}

}  // namespace
}  // namespace fnrt::server
