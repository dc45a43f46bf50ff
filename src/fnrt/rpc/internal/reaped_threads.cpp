#include "fnrt/rpc/internal/reaped_threads.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace fnrt::rpc {

ReapedThreads::~ReapedThreads() {
  std::vector<Started> all;
  {
    base::MutexLock lock(mu_);
    all.swap(threads_);
  }
  for (const Started& thread : all) Release(thread);
}

bool ReapedThreads::Start(void* (*main)(void*), void* argument, std::size_t stack_bytes) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t length = (stack_bytes + page - 1) / page * page + page;
  void* stack = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return false;
  (void)mprotect(stack, page, PROT_NONE);  // a guard below the stack

  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    munmap(stack, length);
    return false;
  }
  pthread_attr_setstack(&attr, static_cast<char*>(stack) + page, length - page);
  base::MutexLock lock(mu_);  // held until listed: the thread may end at once
  pthread_t id;
  const bool started = pthread_create(&id, &attr, main, argument) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    munmap(stack, length);
    return false;
  }
  threads_.push_back({id, stack, length, false});
  return true;
}

void ReapedThreads::Ending() {
  const pthread_t self = pthread_self();
  base::MutexLock lock(mu_);
  for (Started& thread : threads_) {
    if (pthread_equal(thread.id, self)) thread.ending = true;
  }
}

void ReapedThreads::Reap() {
  std::vector<Started> ended;
  {
    base::MutexLock lock(mu_);
    auto ending = std::stable_partition(threads_.begin(), threads_.end(), [](const Started& t) { return !t.ending; });
    ended.assign(ending, threads_.end());
    threads_.erase(ending, threads_.end());
  }
  for (const Started& thread : ended) Release(thread);
}

void ReapedThreads::Release(const Started& thread) {
  // A thread that said it ends returns at once: the join waits at most for that.
  (void)pthread_join(thread.id, nullptr);
  munmap(thread.stack, thread.length);
}

}  // namespace fnrt::rpc
