#pragma once

// The threads that run the serving of connections and their calls.
//
// A pool grows a thread whenever a job is submitted and no worker is idle, so
// a job never waits behind another one and the number of jobs running at once
// is not limited. A worker that finishes its job waits for the next one; the
// most recently idle worker is handed the next job (its stack and caches are
// warm), and a worker left idle for the retirement period exits. In the steady
// state a job therefore costs a hand-off to a waiting thread, not a thread
// creation, and an idle pool shrinks to nothing.
//
// Workers have a small stack (kDefaultStackBytes reserved; only the pages a
// worker touches are resident), because one worker runs every call in
// progress and, while it arrives, every call larger than what a parked
// connection gathers.
//
// The pool knows nothing of what a thread needs beyond its stack: whoever
// builds it may name a function that every new worker runs first, before
// any job (the process gives each worker its alternate signal stack there).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace fnrt::rpc {

// A unit of work for the pool. Jobs are shared so that a job can hand itself
// on to another worker while its current worker is still inside Run.
class PoolJob {
 public:
  virtual ~PoolJob() = default;
  virtual void Run() = 0;
};

class WorkerPool {
 public:
  // Enough for decoding, the invocation path and the fault report; reserved
  // address space, of which a waiting worker touches a few pages.
  static constexpr std::size_t kDefaultStackBytes = 512 * 1024;
  // How long a surplus worker waits for a job before it exits.
  static constexpr std::chrono::milliseconds kDefaultIdleRetirement{10'000};

  // Run first on every new worker thread, before its first job.
  using ThreadStart = void (*)();

  // `thread_start` may be null: workers then start straight with their job.
  explicit WorkerPool(ThreadStart thread_start = nullptr,
                      std::chrono::milliseconds idle_retirement = kDefaultIdleRetirement,
                      std::size_t stack_bytes = kDefaultStackBytes);
  // Waits until every worker has finished its job and exited. Jobs must not
  // submit further jobs once destruction has begun.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs job->Run() on an idle worker, or on a new one when none is idle.
  // Never blocks on other jobs. If no thread can be made, the job waits for
  // the next worker that becomes free.
  void Submit(std::shared_ptr<PoolJob> job);

  // Counters, for tests and monitoring.
  std::size_t threads_started() const;  // over the pool's whole life
  std::size_t live_threads() const;     // running a job or idle
  std::size_t idle_threads() const;

 private:
  struct Worker;
  static void* WorkerMain(void* worker);
  void RunWorker(Worker& worker);
  bool StartWorker(const std::shared_ptr<PoolJob>& job);

  const ThreadStart thread_start_;
  const std::chrono::milliseconds idle_retirement_;
  const std::size_t stack_bytes_;

  mutable std::mutex mu_;
  std::condition_variable all_exited_;
  std::vector<Worker*> idle_;                     // most recently idle last
  std::deque<std::shared_ptr<PoolJob>> backlog_;  // only when threads could not be made
  std::size_t live_ = 0;
  std::size_t started_ = 0;
  bool stopping_ = false;
};

}  // namespace fnrt::rpc
