#include "fnrt/server/process_runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/process_usage.h"

namespace fnrt::server {
namespace {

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
  // The kernel lists a joined thread a little past its join.
  const long before = test_support::SettledThreadCount(getpid(), std::chrono::milliseconds(20));
  ProcessRuntime runtime;
  EXPECT_EQ(test_support::StatusNumber(getpid(), "Threads"), before)
      << "building the runtime started a thread";
  EXPECT_EQ(runtime.serving().live_threads(), 0u) << "serving threads come with the first connection";
}

}  // namespace
}  // namespace fnrt::server
