/*
 * Drives a WorkerPool with small jobs and checks when it starts, reuses and retires threads.
 * Closures become PoolJobs through Job(), and the outcome is read from the pool's thread counters
 * and from locals the jobs capture by reference. Because workers run on their own schedule, tests
 * wait on a condition variable or poll with Eventually before checking exact counts.
 */
#include "fnrt/rpc/threads/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include "support/eventually.h"

namespace fnrt::rpc {
namespace {

using namespace std::chrono_literals;

class FunctionJob final : public PoolJob {
 public:
  explicit FunctionJob(std::function<void()> f) : f_(std::move(f)) {}
  void Run() override { f_(); }

 private:
  std::function<void()> f_;
};

std::shared_ptr<PoolJob> Job(std::function<void()> f) { return std::make_shared<FunctionJob>(std::move(f)); }

using test_support::Eventually;

TEST(WorkerPool, GrowsWhenNoWorkerIsIdleSoBlockedJobsNeverHoldUpOthers) {
  WorkerPool pool;
  constexpr int kJobs = 16;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  for (int i = 0; i < kJobs; ++i) {
    pool.Submit(Job([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }));
  }
  {
    // Jobs block until release is set, so started reaches 16 only if 16 workers run at once.
    // Waiting on cv gives up mu, which the jobs need in order to count themselves.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return started == kJobs; }))
        << "only " << started << " ran at once";
    release = true;
    cv.notify_all();
  }
  EXPECT_EQ(pool.threads_started(), static_cast<std::size_t>(kJobs));
  // The locals the jobs use are destroyed before pool, which was declared first, so the jobs must
  // be done with them by here.
  EXPECT_TRUE(Eventually([&] { return pool.idle_threads() == kJobs; }));
}

// One flag per thread: a job sees true only if its own worker ran PrepareThread.
thread_local bool thread_prepared = false;
std::atomic<int> thread_starts{0};
void PrepareThread() {
  thread_prepared = true;
  ++thread_starts;
}

TEST(WorkerPool, EveryNewWorkerRunsTheThreadStartOnceBeforeAnyJob) {
  WorkerPool pool(&PrepareThread);
  constexpr int kJobs = 4;
  std::latch all_running(kJobs);  // held until all run: one worker each
  std::atomic<int> prepared{0};
  for (int i = 0; i < kJobs; ++i) {
    pool.Submit(Job([&] {
      if (thread_prepared) ++prepared;
      all_running.arrive_and_wait();
    }));
  }
  ASSERT_TRUE(Eventually([&] { return pool.idle_threads() == kJobs; }));
  std::atomic<bool> reused_prepared{false};
  pool.Submit(Job([&] { reused_prepared = thread_prepared; }));
  // Idle workers alone prove nothing here, as all four may still count as idle before the fifth
  // job is picked up; the flag shows that it ran.
  ASSERT_TRUE(Eventually([&] { return pool.idle_threads() == kJobs && reused_prepared.load(); }));
  EXPECT_EQ(prepared.load(), kJobs);
  EXPECT_EQ(thread_starts.load(), kJobs) << "a reused worker ran the thread start again";
  EXPECT_EQ(pool.threads_started(), static_cast<std::size_t>(kJobs));
}

TEST(WorkerPool, ReusesAnIdleWorkerForEachLaterJob) {
  WorkerPool pool;
  std::atomic<int> done{0};
  for (int i = 0; i < 1000; ++i) {
    // Holds at once on the first pass, 0 == 0. Later it keeps a submit from finding the worker
    // still busy and starting a second one.
    ASSERT_TRUE(Eventually([&] { return pool.live_threads() == pool.idle_threads(); }));
    pool.Submit(Job([&] { done.fetch_add(1); }));
  }
  ASSERT_TRUE(Eventually([&] { return done.load() == 1000; }));
  EXPECT_EQ(pool.threads_started(), 1u);
}

TEST(WorkerPool, JobCanHandItselfOnWhileStillRunning) {
  // The shape of connection reading: each run submits the next one, then
  // carries on with its own work.
  WorkerPool pool;
  std::atomic<int> runs{0};
  struct Chain final : PoolJob, std::enable_shared_from_this<Chain> {
    WorkerPool& pool;
    std::atomic<int>& runs;
    Chain(WorkerPool& p, std::atomic<int>& r) : pool(p), runs(r) {}
    void Run() override {
      // fetch_add returns the old count: runs seeing 0 to 199 submit another, the one seeing 200
      // stops, giving 201 in all.
      if (runs.fetch_add(1) < 200) pool.Submit(shared_from_this());
    }
  };
  pool.Submit(std::make_shared<Chain>(pool, runs));
  ASSERT_TRUE(Eventually([&] { return runs.load() == 201; }));
  EXPECT_LT(pool.threads_started(), 20u) << "a thread per run instead of reuse";
}

TEST(WorkerPool, IdleWorkersRetireAndLaterJobsStillRun) {
  WorkerPool pool(nullptr, 50ms);
  std::atomic<int> done{0};
  pool.Submit(Job([&] { done.fetch_add(1); }));
  // With no live thread left, the second job needs a new one, hence two starts.
  ASSERT_TRUE(Eventually([&] { return done.load() == 1 && pool.live_threads() == 0; }));
  pool.Submit(Job([&] { done.fetch_add(1); }));
  ASSERT_TRUE(Eventually([&] { return done.load() == 2; }));
  EXPECT_EQ(pool.threads_started(), 2u);
}

TEST(WorkerPool, DestructionWaitsForRunningJobs) {
  // Declared outside the block so that it outlives the pool, whose destructor runs at the closing
  // brace.
  std::atomic<bool> finished{false};
  {
    WorkerPool pool;
    pool.Submit(Job([&] {
      std::this_thread::sleep_for(100ms);
      finished = true;
    }));
  }
  EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace fnrt::rpc
