#pragma once

// The threads that serve connections, the one epoll set where connections
// with nothing to do wait without a thread, the call slots, and the watcher
// of long calls.
//
// Thread kinds, as the process has them: serving threads (here), the
// watcher (here, only while calls run), and, outside the rpc layer, the
// main thread that accepts, the shutdown watch and the hook runner.
//
// A serving thread waits in the set; the one the kernel wakes for a parked
// connection takes it (ServedConnection::Take) and serves it until it lets
// it go. While calls that may run long are in flight, the watcher looks at
// the serving threads once a period (LongCallWatch) and hands the
// connection of a call found long on: parked again, ready, for another
// serving thread. The watcher is made only once such a call has run for a
// period: the call sets a timer in the set, and the idle thread it wakes
// makes the watcher if a call is still in flight. It ends after a while
// without any, so an idle process has one serving thread.
//
// Bounds, both 32 per usable CPU (UsableCpus): serving threads (the threads
// whose call was handed on do not count while it runs), and call slots
// (calls in flight, handed on or not). Every live thread is one of the
// two, or the watcher. Threads are made one at a time, when none is idle
// and one must stand by: a thread is about to wait for its connection's
// next bytes, a connection was made ready, or one arrives. A thread idle
// for kRetirement exits, but for the last one.
//
// Working threads (serving a connection, not lingering on it, their call
// not handed on) bound how many threads are made: once there are
// kWorkingPerCpu per usable CPU, none is made for more work and busy
// connections take turns on the threads there are, since more threads at
// work than CPUs only share them, and every switch between them costs. A
// call that blocks long is handed on by the watcher, and stops counting;
// while the bound is reached, the watcher also counts the threads blocked
// in calls too short for that, which do not count either. A new connection
// gets a thread all the same (a fresh peer is not kept waiting behind busy
// ones); a thread whose turn ran out while more work than the bound allows
// exits, so that the surplus goes again.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "fnrt/base/mutex.h"
#include "fnrt/rpc/internal/call_slots.h"
#include "fnrt/rpc/internal/connection_host.h"
#include "fnrt/rpc/internal/connection_table.h"
#include "fnrt/rpc/internal/long_call_watch.h"
#include "fnrt/rpc/internal/reaped_threads.h"

namespace fnrt::rpc {

class ConnectionThreads final : public ConnectionHost {
 public:
  // How often the watcher looks: a call runs between one and two periods
  // before it is handed on. Short enough that a call behind a blocked one is
  // hardly delayed; long enough that a short call is not handed on because
  // its thread lost the processor for a moment.
  static constexpr std::chrono::microseconds kPeriod{1000};
  // How long a thread idles before it exits.
  static constexpr std::chrono::milliseconds kRetirement{500};
  // With no thread idle: looks after which a call whose thread is running,
  // or waiting for a processor, is handed on all the same (it computes at
  // length), and how many threads a look asks about.
  static constexpr int kRunnableLooks = 50;
  static constexpr int kAskedPerLook = 8;
  // Working threads per usable CPU past which no thread is made.
  static constexpr std::size_t kWorkingPerCpu = 1;
  // Reserved for each thread's stack: decoding, the invocation path and the
  // fault report; a waiting thread touches a few pages of it.
  static constexpr std::size_t kStackBytes = 512 * 1024;
  // The watcher's: it only looks.
  static constexpr std::size_t kWatcherStackBytes = 64 * 1024;

  using ThreadStart = void (*)();  // run first on every new thread
  // Run by a thread that retires, or idled kRetirement after connections closed.
  using QuietHook = void (*)();

  // Starts nothing: StandBy, or else the first connection, makes the first
  // thread.
  ConnectionThreads(ThreadStart thread_start, std::size_t threads_per_cpu);
  // Stops: no parked connection is taken up again, threads finish what they
  // serve (and calls what they perform), then the connections nobody owns
  // are closed.
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  void OnQuiet(QuietHook hook) { quiet_hook_ = hook; }

  // Makes the set and the first serving thread, if there are none yet, so
  // that the first connection finds a thread waiting for it.
  void StandBy();

  // A new connection: it waits parked for its first bytes. False when it
  // cannot be watched (it is then ended).
  bool Adopt(const std::shared_ptr<ServedConnection>& connection);

  // What a connection asks of its threads.
  bool Arm(ServedConnection& connection, std::uint32_t events) override;
  void NeedThread() override { (void)EnsureSpare(); }
  void Forget(ServedConnection& connection, int fd) override;
  void CallStarted(CallCell& cell) override;
  CallSlots& slots() override;
  bool StartLinger() override;
  void LingerEnded() override { working_.fetch_add(1, std::memory_order_relaxed); }
  bool ShouldYield(CallCell& cell) override {
    const bool yield = !EnsureSpare();
    cell.turn_ran_out = cell.turn_ran_out || yield;
    return yield;
  }
  bool stopping() const override { return stopping_.load(std::memory_order_relaxed); }
  void NoteParked(int change) override { parked_.fetch_add(change, std::memory_order_relaxed); }
  void NoteClosed() override { trim_due_.fetch_add(1, std::memory_order_relaxed); }

  // Counters, for tests and monitoring.
  std::size_t threads_started() const;  // serving threads, over the set's whole life
  std::size_t parked() const { return static_cast<std::size_t>(parked_.load()); }
  std::size_t live_threads() const;  // serving threads and the watcher
  std::size_t idle_threads() const { return static_cast<std::size_t>(idle_.load()); }
  std::size_t taken_over() const { return taken_over_.load(); }
  std::size_t connections() const { return connections_.load(); }  // adopted and not yet ended

 private:
  struct ServingThread {
    explicit ServingThread(ConnectionThreads& owner) : threads(owner) {}
    ConnectionThreads& threads;
    CallCell cell;
    std::atomic<pid_t> tid{0};  // set as it starts
    // The connection it owns, or whose call it performs: reached only
    // through ServingOf, under the set's lock.
    std::shared_ptr<ServedConnection> serving;
  };

  // A thread's `serving`, guarded by mu_ (which the analysis cannot tie to
  // a field of another object by itself).
  std::shared_ptr<ServedConnection>& ServingOf(ServingThread& thread)
      FN_REQUIRES(mu_) FN_NO_THREAD_SAFETY_ANALYSIS {
    return thread.serving;
  }

  static void* ServingMain(void* thread);
  static void* WatcherMain(void* threads);
  bool StartServingThread() FN_EXCLUDES(mu_);
  // The epoll set and its wake event, made once; false when they cannot be.
  bool MakeSetIfNone() FN_EXCLUDES(mu_);
  // Makes a thread when none is idle (and none is on its way); false when
  // none is idle and none can be made.
  // `past_working_bound`: for a new connection, which deserves a thread
  // even while the working threads are at their bound.
  bool EnsureSpare(bool past_working_bound = false);
  // Whether more threads work than the bound allows (made for new
  // connections, or back from lingering): a thread whose turn ran out then
  // exits.
  bool OverWorkingBound();
  // Working threads less those found blocked in calls.
  int WorkingOnCpus() const;
  // Whether the working threads have reached their bound.
  bool AtWorkingBound();
  // `look_at_once`: the watcher's first look is made as it starts, not a
  // period later.
  void StartWatcherIfNone(bool look_at_once);
  // Sets the first-look timer a period ahead, unless it is set; false when
  // it cannot be.
  bool ArmFirstLook() FN_EXCLUDES(mu_);
  // The timer has run out, seen by an idle thread: the watcher is made if a
  // call is still in flight.
  void FirstLookDue() FN_EXCLUDES(mu_);

  // What a serving thread does: waits for a connection, serves it, retires.
  void Run(ServingThread& me);
  std::shared_ptr<ServedConnection> Wait(ServingThread& me, std::chrono::steady_clock::time_point idle_since,
                                         bool& stop);
  // False when the thread must exit: its call was handed on, and the
  // serving threads are at their bound without it.
  bool Serve(ServingThread& me, std::shared_ptr<ServedConnection> connection) FN_EXCLUDES(mu_);
  bool Retire(ServingThread& me) FN_EXCLUDES(mu_);
  // What the watcher does: looks once a period until calls have stopped.
  void Watch();
  // One look; false when nothing is left to watch.
  bool LookOnce() FN_EXCLUDES(mu_);
  // While the working threads are at their bound: how many of those in
  // calls are blocked, into blocked_in_calls_.
  void CountBlockedInCalls() FN_REQUIRES(mu_);

  void WakeOne();  // one waiting thread leaves its wait
  std::size_t MaxThreads() FN_REQUIRES(mu_);
  std::size_t MaxThreadsNow() FN_EXCLUDES(mu_);
  void ThreadExited() FN_EXCLUDES(mu_);  // a thread, serving or the watcher, ends

  const ThreadStart thread_start_;
  const std::size_t threads_per_cpu_;
  QuietHook quiet_hook_ = nullptr;

  int epoll_fd_ = -1;                   // made with the first connection
  int wake_fd_ = -1;                    // an eventfd in the set: level-triggered, read by whoever it wakes
  std::atomic<int> first_look_fd_{-1};  // a timerfd in the set, made by the first call that may run long
  ConnectionTable table_;
  ReapedThreads reaped_;

  std::atomic<int> idle_{0};
  std::atomic<int> working_{0};
  std::atomic<int> blocked_in_calls_{0};       // of the working, by the watcher's last look
  std::atomic<bool> bound_reached_{false};     // since the watcher's last look
  std::atomic<std::size_t> working_bound_{0};  // once looked up
  std::atomic<bool> stopping_{false};
  std::atomic<bool> watcher_running_{false};
  std::atomic<bool> first_look_armed_{false};
  bool watcher_looks_at_once_ = false;  // written by the one that makes the watcher, before it does
  // Connections closed, or threads gone, since the heap was last trimmed:
  // what they freed goes back once things are quiet.
  std::atomic<std::size_t> trim_due_{0};
  std::atomic<long> parked_{0};
  std::atomic<bool> spawning_{false};
  std::atomic<bool> trimming_{false};
  std::atomic<std::size_t> serving_threads_{0};  // live serving threads not in a handed-on call
  std::atomic<std::size_t> taken_over_{0};
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::uint32_t> generations_{0};  // given to connections as they are listed

  std::once_flag slots_made_;
  std::unique_ptr<CallSlots> slots_;

  mutable base::Mutex mu_;
  std::condition_variable all_exited_;
  std::condition_variable watcher_sleep_;
  std::vector<ServingThread*> threads_ FN_GUARDED_BY(mu_);  // every live serving thread
  std::size_t live_ FN_GUARDED_BY(mu_) = 0;                 // threads_ and the watcher
  std::size_t max_threads_ FN_GUARDED_BY(mu_) = 0;          // once looked up
  std::size_t threads_started_ FN_GUARDED_BY(mu_) = 0;
  LongCallWatch watch_ FN_GUARDED_BY(mu_);
  std::size_t next_asked_ FN_GUARDED_BY(mu_) = 0;
  // The calls in flight at the first-look timer's last expiry: a thread's
  // cell (compared, never followed) and its call.
  struct SeenCall {
    const CallCell* cell;
    std::uint64_t call;
    bool operator==(const SeenCall&) const = default;
  };
  std::vector<SeenCall> first_look_seen_ FN_GUARDED_BY(mu_);
};

}  // namespace fnrt::rpc
