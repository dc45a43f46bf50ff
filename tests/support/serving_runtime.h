#pragma once

// A serving runtime of a test's own, fresh as in a new process (its TypeIds
// start at 65).

#include "fnrt/rpc/serving_runtime.h"

namespace test_support {

class StartedServingRuntime : public fnrt::rpc::ServingRuntime {
 public:
  explicit StartedServingRuntime(fnrt::rpc::ServingRuntime::ThreadStart thread_start = nullptr)
      : ServingRuntime(thread_start) {}
};

}  // namespace test_support
