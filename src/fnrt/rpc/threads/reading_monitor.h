#pragma once

// Moves the reading of a connection away from a call that runs long.
//
// The worker that reads a connection performs each call it reads itself, on
// the spot: no other thread has to be woken, and in the common case (the call
// is short, or the peer waits for its reply before sending the next call) the
// connection costs one thread that reads, performs and replies in turn. A call
// may block or run for long, though, and the calls behind it must not wait for
// it. The monitor watches every connection whose reader is performing a call;
// one that is still in the same call one period later has its reading handed
// to another worker of the pool, which reads, and performs, the later calls
// while the long one goes on. A later call therefore waits at most about two
// periods for a long call ahead of it (about ten when a thread has to be
// made for it), and the calls of a connection still run at the same time when
// they need to, in any number.
//
// The monitor's thread is started by whoever builds the monitor (Start);
// until then readings are watched but never handed on. It wakes once a period
// while calls are being performed and sleeps without a timeout once nothing
// has changed for a while; the next call wakes it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "fnrt/rpc/threads/worker_pool.h"

namespace fnrt::rpc {

class ReadingMonitor;

// The reading of one connection as the monitor sees it. The reader calls
// CallStarted() before it performs a call it has read and CallFinished()
// afterwards; between the two the monitor may hand the reading on, by
// submitting the reading job to the pool.
class MonitoredReading {
 public:
  // Nothing is watched until Watch(). `monitor` and `pool` must outlive this.
  MonitoredReading(ReadingMonitor& monitor, WorkerPool& pool) : monitor_(monitor), pool_(pool) {}
  ~MonitoredReading();  // stops watching
  MonitoredReading(const MonitoredReading&) = delete;
  MonitoredReading& operator=(const MonitoredReading&) = delete;

  // Starts watching; `job` reads the connection and is what the pool is given
  // when the reading is handed on. Again after StopWatching (a connection is
  // not watched while it is parked); while watched, it does nothing.
  void Watch(std::weak_ptr<PoolJob> job);
  // Stops watching; the monitor does not hand the reading on after this
  // returns. Later calls do nothing.
  void StopWatching();

  // The reading worker is about to perform a call; from now on the reading may
  // be handed on. Not called again before CallFinished().
  void CallStarted();
  // The call has finished. True when the reading is still this worker's;
  // false when it was handed on, and this worker must not read again.
  bool CallFinished();

 private:
  friend class ReadingMonitor;

  // Low two bits: the phase; above them, the number of calls started, so that
  // the monitor can tell one long call from a run of short ones.
  static constexpr std::uint64_t kReading = 0;
  static constexpr std::uint64_t kInCall = 1;
  static constexpr std::uint64_t kHandedOn = 2;
  static constexpr std::uint64_t kPhaseMask = 3;

  ReadingMonitor& monitor_;
  WorkerPool& pool_;
  std::atomic<std::uint64_t> state_{kReading};

  // The monitor's own, under its lock.
  std::weak_ptr<PoolJob> job_;
  bool watched_ = false;
  std::uint64_t seen_ = kReading;  // the state at the previous look
  int looks_in_call_ = 0;          // later looks that found it in the same call
  MonitoredReading* prev_ = nullptr;
  MonitoredReading* next_ = nullptr;
};

class ReadingMonitor {
 public:
  // How long a call runs before the reading of its connection is handed on:
  // between one and two periods when a worker is idle. Short enough that a
  // call behind a blocked one is hardly delayed; long enough that a short
  // call costs no hand-off, even when its thread loses the processor for a
  // moment.
  static constexpr std::chrono::microseconds kDefaultPeriod{1000};
  // When no worker is idle, the hand-on makes a thread, which costs far more
  // than waking one and keeps its memory for good; it waits for a call that
  // has run this many periods, so that a stalled short call does not grow
  // the pool.
  static constexpr int kPeriodsBeforeNewWorker = 10;
  // Periods without any change after which the thread sleeps until woken.
  static constexpr int kQuietPeriodsBeforeSleeping = 20;

  // Starts no thread: see Start.
  explicit ReadingMonitor(std::chrono::microseconds period = kDefaultPeriod);
  // Stops the thread, if started. No reading may still be watched.
  ~ReadingMonitor();
  ReadingMonitor(const ReadingMonitor&) = delete;
  ReadingMonitor& operator=(const ReadingMonitor&) = delete;

  // Starts the monitor's thread, which from then on hands on the readings of
  // calls that run long. Later calls do nothing. Throws std::system_error
  // when no thread can be made.
  void Start();

  // For tests and monitoring: readings handed on over the monitor's whole
  // life, and whether its thread sleeps until the next call.
  std::size_t handed_on() const;
  bool asleep() const { return sleeping_.load(std::memory_order_relaxed); }

 private:
  friend class MonitoredReading;

  void Add(MonitoredReading& reading);     // needs mu_
  void Remove(MonitoredReading& reading);  // needs mu_
  void Run();
  // Looks at every reading once, handing on those still in the call they were
  // in at the previous look; true when any state changed. Needs mu_.
  bool Look();
  void Wake();  // a call started while the thread sleeps

  const std::chrono::microseconds period_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  MonitoredReading* readings_ = nullptr;  // a list through prev_/next_
  std::size_t handed_on_ = 0;
  bool stopping_ = false;
  std::thread thread_;
  std::atomic<bool> sleeping_{false};
};

}  // namespace fnrt::rpc
