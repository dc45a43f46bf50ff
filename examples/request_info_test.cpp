// The request-info handler called in-process with a context made up by the
// test.
#include "request_info.h"

#include <gtest/gtest.h>

#include <chrono>

#include "fnrt/testing.h"

TEST(RequestInfo, AnswersWithWhatTheContextSays) {
  fnrt::testing::Invocation invocation;
  invocation.request_id = "req-42";
  invocation.deadline = std::chrono::system_clock::now() - std::chrono::seconds(1);  // already past
  invocation.environment.function_name = "request-info";
  EXPECT_EQ(fnrt::testing::Harness(Describe).Invoke("", invocation).payload,
            R"({"request_id":"req-42","remaining_ms":0,"function_name":"request-info"})");
}
