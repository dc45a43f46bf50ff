/*
 * Runs a ReadingMonitor against a WorkerPool and counts how often a watched reader is run. A call
 * still open after the monitor's period has its reader run once by the pool, and CallFinished then
 * returns false to the caller that lost the reading. Each test declares pool, monitor and Watched
 * in that order, so the reading is destroyed first, while the two it was built on still exist.
 */
#include "fnrt/rpc/threads/reading_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "fnrt/rpc/threads/worker_pool.h"
#include "support/eventually.h"

namespace fnrt::rpc {
namespace {

using namespace std::chrono_literals;

using test_support::Eventually;

// A stand-in for a connection's reader: counts how often the pool ran it.
class CountingReader final : public PoolJob {
 public:
  void Run() override { ++runs; }
  // A pool thread adds to this while the test thread polls it, so it must be atomic.
  std::atomic<int> runs{0};
};

struct Watched {
  explicit Watched(ReadingMonitor& monitor, WorkerPool& pool) : reading(monitor, pool) {
    reading.Watch(reader);
  }
  // Declared before `reading`, so the reader is still held here while `reading` is destroyed.
  std::shared_ptr<CountingReader> reader = std::make_shared<CountingReader>();
  MonitoredReading reading;
};

TEST(ReadingMonitor, CallThatRunsLongHasItsReadingHandedOnOnce) {
  WorkerPool pool;
  ReadingMonitor monitor(1ms);
  monitor.Start();
  Watched long_call(monitor, pool);
  Watched idle(monitor, pool);  // reading, never in a call: left alone

  long_call.reading.CallStarted();
  ASSERT_TRUE(Eventually([&] { return long_call.reader->runs.load() == 1; }));
  std::this_thread::sleep_for(20ms);  // many more periods: still handed on once
  EXPECT_EQ(long_call.reader->runs.load(), 1);
  EXPECT_EQ(idle.reader->runs.load(), 0);
  // Counts over both readings, so 1 also shows that the idle one added nothing.
  EXPECT_EQ(monitor.handed_on(), 1u);
  EXPECT_FALSE(long_call.reading.CallFinished()) << "the old worker must not read on";

  // The worker the reading went to performs calls of its own, and keeps the
  // reading when they finish in time.
  long_call.reading.CallStarted();
  EXPECT_TRUE(long_call.reading.CallFinished());
}

TEST(ReadingMonitor, ShortCallsKeepTheirReading) {
  WorkerPool pool;
  ReadingMonitor monitor(100ms);
  monitor.Start();
  Watched w(monitor, pool);
  // Each call ends at once, far inside the 100ms period. Separate calls must not be taken for one
  // long call, even if a look by the monitor falls in the middle of the run.
  for (int i = 0; i < 2000; ++i) {
    w.reading.CallStarted();
    ASSERT_TRUE(w.reading.CallFinished()) << "call " << i;
  }
  EXPECT_EQ(monitor.handed_on(), 0u);
  EXPECT_EQ(w.reader->runs.load(), 0);
}

TEST(ReadingMonitor, SleepingMonitorWakesForTheNextCall) {
  WorkerPool pool;
  ReadingMonitor monitor(1ms);
  monitor.Start();
  Watched w(monitor, pool);
  ASSERT_TRUE(Eventually([&] { return monitor.asleep(); })) << "nothing changes, yet it keeps waking";
  // The monitor is already asleep here, so this call's start has to wake it.
  w.reading.CallStarted();
  EXPECT_TRUE(Eventually([&] { return w.reader->runs.load() == 1; }));
}

TEST(ReadingMonitor, NothingIsHandedOnBeforeTheMonitorIsStarted) {
  WorkerPool pool;
  ReadingMonitor monitor(1ms);
  Watched w(monitor, pool);
  w.reading.CallStarted();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(w.reader->runs.load(), 0);
  // The call begun before Start is still open, so the monitor must pick it up without a new
  // CallStarted.
  monitor.Start();
  EXPECT_TRUE(Eventually([&] { return w.reader->runs.load() == 1; }));
  monitor.Start();  // once started, again does nothing
  EXPECT_EQ(monitor.handed_on(), 1u);
}

TEST(ReadingMonitor, ReadingNoLongerWatchedIsNeverHandedOn) {
  WorkerPool pool;
  ReadingMonitor monitor(1ms);
  monitor.Start();
  Watched w(monitor, pool);
  w.reading.StopWatching();
  w.reading.CallStarted();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(w.reader->runs.load(), 0);
  // True: with no hand-over possible, the caller keeps the reading.
  EXPECT_TRUE(w.reading.CallFinished());
}

}  // namespace
}  // namespace fnrt::rpc
