#pragma once

// A serving runtime of a test's own, fresh as in a new process (its TypeIds
// start at 65), with its monitor's and poller's threads started.

#include <gtest/gtest.h>

#include "fnrt/rpc/serving_runtime.h"

namespace test_support {

class StartedServingRuntime : public fnrt::rpc::ServingRuntime {
 public:
  explicit StartedServingRuntime(fnrt::rpc::WorkerPool::ThreadStart worker_start = nullptr)
      : ServingRuntime(worker_start) {
    EXPECT_TRUE(Start().ok());
  }
};

}  // namespace test_support
