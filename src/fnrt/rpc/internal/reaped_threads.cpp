#include "fnrt/rpc/internal/reaped_threads.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace fnrt::rpc {
namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FN_SANITIZED_THREADS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FN_SANITIZED_THREADS 1
#endif

// The C library puts a thread's own block and its static TLS at the top of
// a stack it is given, and a sanitizer's runtime keeps its state of the
// thread there too: room for them beside what the thread's code needs.
// Pages never touched cost nothing but address space.
#if defined(FN_SANITIZED_THREADS)
constexpr std::size_t kThreadBlockRoom = 2 * 1024 * 1024;
#else
constexpr std::size_t kThreadBlockRoom = 64 * 1024;
#endif

}  // namespace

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
  const std::size_t length = (stack_bytes + kThreadBlockRoom + page - 1) / page * page + page;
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
