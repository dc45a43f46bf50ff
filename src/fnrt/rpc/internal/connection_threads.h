#pragma once

// The threads that serve connections, and the one epoll set where the
// connections with nothing to do wait without a thread.
//
// A connection is served by one thread at a time. An idle thread waits in
// the parking set; when bytes arrive for a parked connection (or, for one
// whose replies wait, room to send them), the one thread the kernel wakes
// takes it (EPOLLONESHOT) and serves it: it reads everything that has
// arrived, performs every call it finds and writes the replies of the batch
// at once. It then waits a moment for the next bytes, so that a peer that
// calls in turn is served by one thread without a trip through the set, and
// parks the connection again. Threads therefore follow the connections that
// are busy, not those that are open.
//
// A call is performed by the thread that read it. Should it run long, an idle
// thread takes the connection over: idle threads that wait while calls are in
// flight wake once a period, and the one that finds a thread still in the
// call it was in a period before serves that thread's connection from where
// it stood, while the long call goes on and then writes its own reply. One
// idle thread watches so at a time, and none once calls have stopped for a
// while; the next call wakes one.
//
// The set grows a thread when none is idle and one is needed to stand by:
// a thread is about to wait for its connection's next bytes, or a call
// starts that an idle thread should watch, or a connection arrives. It
// grows up to a bound that follows the CPUs the process may use, one thread
// at a time, and a thread idle for kRetirement exits, but for the last one.
// The first thread is made with the first connection.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "fnrt/base/error.h"

namespace fnrt::rpc {

class ServedConnection;
class ConnectionThreads;

// One serving thread, as the connection it serves sees it.
class ServingThread {
 public:
  // The thread is about to perform a call it has read; from now on its
  // connection may be taken over. Not called again before CallFinished().
  void CallStarted();
  // The call has finished. True when the connection is still this thread's;
  // false when it was taken over, and this thread must not read it again.
  bool CallFinished();
  // Whether the call in progress has lost its connection to another thread.
  bool handed_on() const { return (call_.load(std::memory_order_acquire) & kPhaseMask) == kHandedOn; }

 private:
  friend class ConnectionThreads;
  friend class ServedConnection;
  explicit ServingThread(ConnectionThreads& threads) : threads_(threads) {}

  // Low two bits: the phase; above them, the number of calls started, so that
  // a look can tell one long call from a run of short ones.
  static constexpr std::uint64_t kReading = 0;
  static constexpr std::uint64_t kInCall = 1;
  static constexpr std::uint64_t kHandedOn = 2;
  static constexpr std::uint64_t kPhaseMask = 3;

  ConnectionThreads& threads_;
  std::atomic<std::uint64_t> call_{kReading};

  // Under the threads' lock.
  std::shared_ptr<ServedConnection> serving_;  // the connection it serves, or whose call it performs
  std::uint64_t seen_ = kReading;              // call_ at the previous look
  bool retired_ = false;                       // counted out of the serving threads
};

class ConnectionThreads {
 public:
  // How long a call runs before its connection is taken over: between one
  // and two periods. Short enough that a call behind a blocked one is hardly
  // delayed; long enough that a short call is not taken over because its
  // thread lost the processor for a moment.
  static constexpr std::chrono::microseconds kPeriod{1000};
  // Looks without a call in flight after which no thread watches.
  static constexpr int kQuietLooks = 20;
  // How long a thread idles before it exits.
  static constexpr std::chrono::milliseconds kRetirement{500};
  // Reserved for each thread's stack: decoding, the invocation path and the
  // fault report; a waiting thread touches a few pages of it.
  static constexpr std::size_t kStackBytes = 512 * 1024;

  using ThreadStart = void (*)();  // run first on every new thread
  using QuietHook =
      void (*)();  // run by a thread that retires, or idled kRetirement after connections closed

  // Starts nothing; the threads serving connections are at most
  // `threads_per_cpu` for each CPU the process may use (UsableCpus; the
  // threads of calls that were taken over are not counted).
  ConnectionThreads(ThreadStart thread_start, std::size_t threads_per_cpu);
  // Stops: no parked connection is taken up again, threads finish what they
  // serve (and calls what they perform), then the connections still parked
  // are closed.
  ~ConnectionThreads();
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  void OnQuiet(QuietHook hook) { quiet_hook_ = hook; }

  // A new connection: it waits parked for its first bytes. False when it
  // cannot be watched (the caller then ends it).
  bool Adopt(const std::shared_ptr<ServedConnection>& connection);
  // Parks a connection its thread has let go (ServedConnection::Park), for
  // `events`. False when it cannot be watched.
  bool Arm(int fd, ServedConnection* connection, std::uint32_t events);
  // A connection ends: it is watched no more.
  void Forget(ServedConnection& connection, int fd);
  // A connection closed; its memory may go back once things are quiet.
  void NoteClosed() { closed_since_quiet_.fetch_add(1, std::memory_order_relaxed); }

  // Whether a serving thread may wait briefly for its connection's next
  // bytes: another thread is idle to take up parked connections meanwhile,
  // or one is being made.
  bool MayLinger() { return EnsureSpare(); }
  bool stopping() const { return stopping_.load(std::memory_order_relaxed); }

  // A connection was parked (+1) or taken up again (-1).
  void NoteParked(int change) { parked_.fetch_add(change, std::memory_order_relaxed); }

  // Counters, for tests and monitoring.
  std::size_t threads_started() const;  // over the set's whole life
  std::size_t parked() const { return static_cast<std::size_t>(parked_.load()); }
  std::size_t live_threads() const;
  std::size_t idle_threads() const { return static_cast<std::size_t>(idle_.load()); }
  std::size_t taken_over() const;
  std::size_t connections() const;  // adopted and not yet ended

 private:
  friend class ServingThread;

  static void* ThreadMain(void* thread);
  bool StartThread();  // a new thread, if under the bound
  // Makes a thread when none is idle (and none is on its way); false when
  // none is idle and none can be made.
  bool EnsureSpare();
  void Run(ServingThread& me);
  // Serves `connection` on `me` until it is parked, ended or handed on.
  void Serve(ServingThread& me, std::shared_ptr<ServedConnection> connection);
  // A look at the threads in calls: the connection `me` took over, if any.
  std::shared_ptr<ServedConnection> LookForLongCalls(ServingThread& me);
  void WakeWatcher();                         // a call started while no one watches
  void WakeOne();                             // one idle thread leaves its wait
  void Unlink(ServedConnection& connection);  // takes it off the list; needs mu_

  std::size_t MaxThreads();  // needs mu_

  const ThreadStart thread_start_;
  const std::size_t threads_per_cpu_;
  std::size_t max_threads_ = 0;  // under mu_, once looked up
  QuietHook quiet_hook_ = nullptr;

  int epoll_fd_ = -1;  // made with the first connection
  int wake_fd_ = -1;   // an eventfd in the set: level-triggered, read by whoever it wakes

  std::atomic<int> idle_{0};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> watch_asleep_{false};  // the first idle thread watches until things are quiet
  std::atomic<std::size_t> closed_since_quiet_{0};
  std::atomic<long> parked_{0};
  std::atomic<bool> spawning_{false};
  std::atomic<bool> trimming_{false};

  mutable std::mutex mu_;
  std::condition_variable all_exited_;
  std::vector<ServingThread*> threads_;  // every live thread
  std::size_t serving_threads_ = 0;      // live threads not left with a taken-over call
  ServingThread* watcher_ = nullptr;     // the idle thread that watches calls
  int quiet_looks_ = 0;
  std::size_t taken_over_ = 0;
  std::size_t threads_started_ = 0;
  ServedConnection* connections_ = nullptr;  // every connection not yet ended, a list
  std::size_t connection_count_ = 0;
};

}  // namespace fnrt::rpc
