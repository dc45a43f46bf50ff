#pragma once

// Threads that end on their own, each on a stack of its own mapping, whose
// stacks go back to the system once they are joined. The C library keeps
// the stacks of detached threads that end, for its next threads, with every
// page their deepest call touched: after a burst of threads that is memory
// the process keeps for good. Here a thread says it ends as the last thing
// it does, and a later Reap (by any other thread) joins it and unmaps its
// stack.

#include <pthread.h>

#include <cstddef>
#include <vector>

#include "fnrt/base/mutex.h"

namespace fnrt::rpc {

class ReapedThreads {
 public:
  ReapedThreads() = default;
  ~ReapedThreads();  // joins every thread started: they must all be ending
  ReapedThreads(const ReapedThreads&) = delete;
  ReapedThreads& operator=(const ReapedThreads&) = delete;

  // Starts `main(argument)` on a fresh stack of `stack_bytes`; false when
  // it cannot.
  bool Start(void* (*main)(void*), void* argument, std::size_t stack_bytes) FN_EXCLUDES(mu_);
  // Called by a started thread as the last thing before it returns.
  void Ending() FN_EXCLUDES(mu_);
  // Joins the threads that have said they end, and unmaps their stacks.
  void Reap() FN_EXCLUDES(mu_);

 private:
  struct Started {
    pthread_t id;
    void* stack;
    std::size_t length;
    bool ending;
  };
  static void Release(const Started& thread);

  base::Mutex mu_;
  std::vector<Started> threads_ FN_GUARDED_BY(mu_);
};

}  // namespace fnrt::rpc
