#include "fnrt/rpc/internal/connection_threads.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include "fnrt/rpc/internal/served_connection.h"
#include "fnrt/rpc/internal/usable_cpus.h"

namespace fnrt::rpc {
namespace {

using Clock = std::chrono::steady_clock;

// The eventfd's event and the first-look timer's; every connection's
// carries its descriptor (below 2^31), so neither is any connection's tag.
constexpr std::uint64_t kWakeEvent = ~std::uint64_t{0};
constexpr std::uint64_t kFirstLookEvent = ~std::uint64_t{1};

// Whether the thread `tid` of this process is running or waiting for a
// processor (rather than blocked); true when that cannot be told.
bool IsRunnable(pid_t tid) {
  if (tid <= 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // "tid (name) S ...": the state follows the last parenthesis.
  const char* end = std::strrchr(text, ')');
  return end != nullptr && end[1] == ' ' && end[2] == 'R';
}

}  // namespace

ConnectionThreads::ConnectionThreads(ThreadStart thread_start, std::size_t threads_per_cpu)
    : thread_start_(thread_start), threads_per_cpu_(threads_per_cpu) {}

std::size_t ConnectionThreads::MaxThreads() {
  // Looked up when first needed: the first two threads never are, so the
  // first reply waits for no reading of /proc and /sys.
  if (serving_threads_.load() < 2 && max_threads_ == 0) return 2;
  if (max_threads_ == 0) max_threads_ = std::max<std::size_t>(threads_per_cpu_ * UsableCpus(), 2);
  return max_threads_;
}

CallSlots& ConnectionThreads::slots() {
  std::call_once(slots_made_, [&] {
    slots_ = std::make_unique<CallSlots>(std::max<std::size_t>(threads_per_cpu_ * UsableCpus(), 2));
  });
  return *slots_;
}

ConnectionThreads::~ConnectionThreads() {
  stopping_.store(true);
  {
    base::UniqueLock lock(mu_);
    if (wake_fd_ >= 0) WakeOne();  // each thread that sees it passes it on
    watcher_sleep_.notify_all();
    lock.Wait(all_exited_, [&] {
      mu_.AssertHeld();
      return live_ == 0;
    });
  }
  // Only connections nobody owns are left: parked, or waiting for a slot.
  if (slots_) slots_->DropWaiters();
  table_.ForEach([](ServedConnection* connection) {
    // Held alive across its end by the reference it holds to itself.
    connection->EndUnowned();
  });
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (first_look_fd_.load() >= 0) ::close(first_look_fd_.load());
}

bool ConnectionThreads::MakeSetIfNone() {
  base::MutexLock lock(mu_);
  if (epoll_fd_ >= 0) return true;
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return false;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeEvent;
  if (wake_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    if (wake_fd_ >= 0) ::close(wake_fd_);
    ::close(epoll_fd_);
    wake_fd_ = epoll_fd_ = -1;
    return false;
  }
  return true;
}

void ConnectionThreads::StandBy() {
  if (MakeSetIfNone()) (void)EnsureSpare();
}

bool ConnectionThreads::Adopt(const std::shared_ptr<ServedConnection>& connection) {
  if (!MakeSetIfNone()) return false;
  const int fd = connection->fd();
  const std::uint32_t generation = generations_.fetch_add(1, std::memory_order_relaxed);
  connection->set_event_tag(ConnectionTable::TagOf(fd, generation));
  if (!table_.Insert(fd, generation, connection.get())) return false;
  connections_.fetch_add(1);
  connection->Adopted();
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = connection->event_tag();
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    connection->EndUnowned();
    return false;
  }
  // A thread when none is idle or on its way: the first connection makes
  // the first one, unless StandBy has. The one that stands by beside it
  // comes once it lingers for more bytes (StartLinger), after its first reply.
  (void)EnsureSpare(/*past_working_bound=*/true);
  return true;
}

bool ConnectionThreads::Arm(ServedConnection& connection, std::uint32_t events) {
  if (stopping()) return true;  // held parked until the end, then closed
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.u64 = connection.event_tag();
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, connection.fd(), &ev) == 0;
}

void ConnectionThreads::Forget(ServedConnection& connection, int fd) {
  table_.Erase(fd, &connection);
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  connections_.fetch_sub(1);
}

bool ConnectionThreads::EnsureSpare(bool past_working_bound) {
  if (idle_.load(std::memory_order_relaxed) > 0) return true;
  // Every CPU has a thread at work: ready connections wait for a turn to end.
  if (!past_working_bound && AtWorkingBound()) return false;
  // One thread on its way at a time: a burst of work that ends at once (a
  // crowd of connections closing) does not make a thread for each.
  if (spawning_.exchange(true, std::memory_order_acq_rel)) return true;
  if (StartServingThread()) return true;
  spawning_.store(false, std::memory_order_release);
  return false;
}

int ConnectionThreads::WorkingOnCpus() const {
  // Threads blocked in calls too short to hand on do not use their CPU.
  return working_.load(std::memory_order_relaxed) - blocked_in_calls_.load(std::memory_order_relaxed);
}

bool ConnectionThreads::AtWorkingBound() {
  const int working = WorkingOnCpus();
  // Below 2 it is below any bound, and the first reply looks nothing up.
  if (working < 2) return false;
  std::size_t bound = working_bound_.load(std::memory_order_relaxed);
  if (bound == 0) {
    bound = std::max<std::size_t>(kWorkingPerCpu * UsableCpus(), 2);
    working_bound_.store(bound, std::memory_order_relaxed);
  }
  if (static_cast<std::size_t>(working) < bound) return false;
  // The watcher looks at which threads in calls are blocked.
  if (!bound_reached_.load(std::memory_order_relaxed)) bound_reached_.store(true, std::memory_order_relaxed);
  return true;
}

bool ConnectionThreads::OverWorkingBound() {
  const int working = WorkingOnCpus();
  const std::size_t bound = working_bound_.load(std::memory_order_relaxed);
  return bound != 0 && working > 0 && static_cast<std::size_t>(working) > bound;
}

bool ConnectionThreads::StartLinger() {
  // The thread waits, not works, while it lingers; it may, when a thread
  // stands by for the others meanwhile.
  working_.fetch_sub(1, std::memory_order_relaxed);
  if (EnsureSpare()) return true;
  working_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

bool ConnectionThreads::StartServingThread() {
  auto* thread = new ServingThread(*this);
  {
    base::MutexLock lock(mu_);
    if (stopping() || serving_threads_.load() >= MaxThreads()) {
      delete thread;
      return false;
    }
    threads_.push_back(thread);
    serving_threads_.fetch_add(1);
    ++live_;
    ++threads_started_;
  }
  reaped_.Reap();  // the stacks of threads that have ended go back first
  if (reaped_.Start(&ConnectionThreads::ServingMain, thread, kStackBytes)) return true;
  base::MutexLock lock(mu_);
  threads_.erase(std::find(threads_.begin(), threads_.end(), thread));
  serving_threads_.fetch_sub(1);
  --live_;
  delete thread;
  all_exited_.notify_all();
  return false;
}

void* ConnectionThreads::ServingMain(void* arg) {
  auto* thread = static_cast<ServingThread*>(arg);
  thread->tid.store(static_cast<pid_t>(::syscall(SYS_gettid)), std::memory_order_relaxed);
  ConnectionThreads& threads = thread->threads;
  if (threads.thread_start_ != nullptr) threads.thread_start_();
  threads.Run(*thread);
  {
    base::MutexLock lock(threads.mu_);
    threads.threads_.erase(std::find(threads.threads_.begin(), threads.threads_.end(), thread));
    delete thread;
  }
  threads.reaped_.Ending();
  // After this the set may be destroyed: nothing of it is touched again.
  threads.ThreadExited();
  return nullptr;
}

void ConnectionThreads::ThreadExited() {
  base::MutexLock lock(mu_);
  --live_;
  all_exited_.notify_all();
}

// noexcept: an exception escaping the serving is a fault that ends the process.
void ConnectionThreads::Run(ServingThread& me) {
  [&]() noexcept {
    spawning_.store(false, std::memory_order_release);  // this thread is the one on its way
    Clock::time_point idle_since = Clock::now();
    for (;;) {
      bool stop = false;
      std::shared_ptr<ServedConnection> connection = Wait(me, idle_since, stop);
      if (stop) return;
      if (connection) {
        if (!Serve(me, std::move(connection))) return;
        idle_since = Clock::now();
        // A turn that ran out while more threads work than the bound
        // allows (made for new connections, or back from lingering): the
        // CPUs are busy, and this thread goes rather than share them.
        if (std::exchange(me.cell.turn_ran_out, false) && OverWorkingBound() && Retire(me)) return;
        continue;
      }
      if (Clock::now() - idle_since < kRetirement) continue;
      if (Retire(me)) return;
      idle_since = Clock::now();
    }
  }();
}

std::shared_ptr<ServedConnection> ConnectionThreads::Wait(ServingThread& me, Clock::time_point idle_since,
                                                          bool& stop) {
  // The last thread waits for good, unless closed connections left memory
  // to give back once things are quiet.
  int timeout_ms = -1;
  if (serving_threads_.load(std::memory_order_relaxed) > 1 || trim_due_.load(std::memory_order_relaxed) > 0) {
    const auto left = kRetirement - (Clock::now() - idle_since);
    timeout_ms = static_cast<int>(
        std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
  }
  epoll_event ev{};
  idle_.fetch_add(1, std::memory_order_relaxed);
  const int n = ::epoll_wait(epoll_fd_, &ev, 1, timeout_ms);
  idle_.fetch_sub(1, std::memory_order_relaxed);
  if (stopping()) {
    WakeOne();  // passed on to the next waiting thread
    stop = true;
    return nullptr;
  }
  if (n != 1) return nullptr;
  if (ev.data.u64 == kWakeEvent) {
    std::uint64_t count = 0;
    (void)::read(wake_fd_, &count, sizeof count);
    return nullptr;
  }
  if (ev.data.u64 == kFirstLookEvent) {
    FirstLookDue();
    return nullptr;
  }
  return table_.With(ev.data.u64, [&](ServedConnection* connection) -> std::shared_ptr<ServedConnection> {
    return connection == nullptr ? nullptr : ServedConnection::Take(connection, me.cell);
  });
}

bool ConnectionThreads::Serve(ServingThread& me, std::shared_ptr<ServedConnection> connection) {
  {
    base::MutexLock lock(mu_);
    ServingOf(me) = connection;
  }
  working_.fetch_add(1, std::memory_order_relaxed);
  const bool handed_on = connection->Serve(me.cell);
  // A call handed on stopped counting as it was.
  if (!handed_on) working_.fetch_sub(1, std::memory_order_relaxed);
  {
    base::MutexLock lock(mu_);
    ServingOf(me).reset();
  }
  connection.reset();
  // A slot kept from call to call goes back as the thread lets go of its
  // connection (or its call, handed on, has ended).
  if (me.cell.holds_slot) {
    me.cell.holds_slot = false;
    slots().Release();
  }
  if (!handed_on) return true;
  // Its call has ended, its connection served elsewhere: it serves again,
  // if the serving threads have room for it.
  if (serving_threads_.fetch_add(1) < MaxThreadsNow()) return true;
  serving_threads_.fetch_sub(1);
  return false;
}

std::size_t ConnectionThreads::MaxThreadsNow() {
  base::MutexLock lock(mu_);
  return MaxThreads();
}

bool ConnectionThreads::Retire(ServingThread&) {
  // Idle long enough: what closed connections freed goes back, and a
  // thread that is not the last one exits.
  if (trim_due_.exchange(0, std::memory_order_relaxed) > 0) {
    reaped_.Reap();
    if (quiet_hook_ != nullptr) quiet_hook_();
  }
  // Decided and counted at once, so that two threads idle alike do not
  // both take themselves for the one that may go.
  std::size_t serving = serving_threads_.load();
  do {
    if (serving <= 1) return false;
  } while (!serving_threads_.compare_exchange_weak(serving, serving - 1));
  // What the thread's calls left free in the heap goes back with it, unless
  // another thread is giving memory back already; what it frees as it ends
  // (its allocator cache) goes back with the next trim, once things are
  // quiet again, made by a thread that waits for it.
  if (quiet_hook_ != nullptr && !trimming_.exchange(true, std::memory_order_acq_rel)) {
    quiet_hook_();
    trimming_.store(false, std::memory_order_release);
  }
  trim_due_.fetch_add(1, std::memory_order_relaxed);
  WakeOne();
  return true;
}

void ConnectionThreads::CallStarted(CallCell&) {
  // The cell's store before this load, the watcher's store of "not
  // running" before its last look: one of the two sees the other.
  if (watcher_running_.load(std::memory_order_seq_cst)) return;
  // Most calls end before a first look would find them: the watcher is made
  // only once one has run for a period, by an idle thread that the timer
  // wakes, not on the call's way. A thread stands by to see the timer (the
  // spare, which a serving thread needs anyway once its call ends); when
  // none can, at the threads' bound or the working threads', the watcher is
  // made now (a thread made past the working bound for every call would
  // crowd the CPUs the bound keeps).
  if (!ArmFirstLook() || !EnsureSpare()) StartWatcherIfNone(/*look_at_once=*/false);
}

bool ConnectionThreads::ArmFirstLook() {
  // Armed already: its look sees this call too (FirstLookDue).
  if (first_look_armed_.exchange(true, std::memory_order_seq_cst)) return true;
  {
    base::MutexLock lock(mu_);
    if (first_look_fd_.load() < 0) {
      const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kFirstLookEvent;
      if (fd >= 0 && ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0) {
        first_look_fd_.store(fd);
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  itimerspec due{};
  due.it_value.tv_nsec = std::chrono::nanoseconds(kPeriod).count();
  const int timer = first_look_fd_.load();
  if (timer >= 0 && ::timerfd_settime(timer, 0, &due, nullptr) == 0) return true;
  first_look_armed_.store(false, std::memory_order_seq_cst);
  return false;
}

void ConnectionThreads::FirstLookDue() {
  std::uint64_t expirations = 0;
  // Another thread, woken by the same expiry, may have read it first.
  if (::read(first_look_fd_.load(), &expirations, sizeof expirations) != sizeof expirations) return;
  // Disarmed before the cells are read: a call that saw it armed shows in
  // them, one that starts later arms it again.
  first_look_armed_.store(false, std::memory_order_seq_cst);
  // A call still in the call it was in at the last expiry has run a period
  // at least: the watcher comes. Calls in flight now, younger, are looked at
  // again a period on; a slow thread's quick calls make no watcher.
  bool long_call = false;
  bool in_call = false;
  {
    base::MutexLock lock(mu_);
    std::vector<SeenCall> seen = std::exchange(first_look_seen_, {});
    for (ServingThread* thread : threads_) {
      const SeenCall now{&thread->cell, thread->cell.current()};
      if (now.call == 0) continue;
      in_call = true;
      long_call = long_call || std::find(seen.begin(), seen.end(), now) != seen.end();
      first_look_seen_.push_back(now);
    }
    if (long_call) first_look_seen_.clear();
  }
  if (long_call) {
    StartWatcherIfNone(/*look_at_once=*/true);
  } else if (in_call && !ArmFirstLook()) {
    StartWatcherIfNone(/*look_at_once=*/false);
  }
}

void ConnectionThreads::StartWatcherIfNone(bool look_at_once) {
  bool running = false;
  if (!watcher_running_.compare_exchange_strong(running, true, std::memory_order_seq_cst)) return;
  watcher_looks_at_once_ = look_at_once;  // read by the thread made below
  {
    base::MutexLock lock(mu_);
    if (stopping()) {
      watcher_running_.store(false);
      return;
    }
    ++live_;
  }
  if (reaped_.Start(&ConnectionThreads::WatcherMain, this, kWatcherStackBytes)) return;
  watcher_running_.store(false);
  ThreadExited();
}

void* ConnectionThreads::WatcherMain(void* arg) {
  auto& threads = *static_cast<ConnectionThreads*>(arg);
  if (threads.thread_start_ != nullptr) threads.thread_start_();
  threads.Watch();
  threads.reaped_.Ending();
  threads.ThreadExited();
  return nullptr;
}

void ConnectionThreads::Watch() {
  // Made by the first-look timer, a period into a call: its first look is
  // now, so that the call is handed on after one more period, as it would be
  // by a watcher made when the call began.
  bool look_now = watcher_looks_at_once_;
  for (;;) {
    if (!std::exchange(look_now, false)) {
      base::UniqueLock lock(mu_);
      (void)lock.WaitUntil(watcher_sleep_, Clock::now() + kPeriod, [&] { return stopping(); });
    }
    if (stopping()) {
      watcher_running_.store(false);
      return;
    }
    if (LookOnce()) continue;
    // Quiet: the watcher goes; a call that started before the flag fell shows
    // in this last look, one that starts later makes a new watcher.
    watcher_running_.store(false, std::memory_order_seq_cst);
    bool in_call = false;
    {
      base::MutexLock lock(mu_);
      for (ServingThread* thread : threads_) in_call = in_call || thread->cell.current() != 0;
    }
    bool running = false;
    if (!in_call || !watcher_running_.compare_exchange_strong(running, true)) return;
  }
}

bool ConnectionThreads::LookOnce() {
  struct Long {
    std::shared_ptr<ServedConnection> connection;
    CallCell* cell;
    std::uint64_t call;
  };
  std::vector<Long> found;
  LongCallWatch::Look look;
  {
    base::MutexLock lock(mu_);
    std::vector<CallCell*> cells;
    cells.reserve(threads_.size());
    for (ServingThread* thread : threads_) cells.push_back(&thread->cell);
    std::size_t index = 0;
    int asked = 0;
    CountBlockedInCalls();
    look = watch_.LookAt(cells, [&](CallCell& cell, std::uint64_t call, int looks) {
      mu_.AssertHeld();  // run inside LookAt, under the lock taken above
      while (&threads_[index]->cell != &cell) ++index;
      ServingThread& thread = *threads_[index];
      // With every thread busy, a call that has not blocked may only have
      // lost its processor to the others: handing its connection on would
      // make threads for CPUs that have no time for them. It is asked about
      // while it is young (a few threads a look), and handed on once it has
      // blocked, or after kRunnableLooks.
      if (looks < kRunnableLooks && idle_.load(std::memory_order_relaxed) == 0) {
        if (++asked > kAskedPerLook || IsRunnable(thread.tid.load(std::memory_order_relaxed))) return false;
      }
      if (auto& serving = ServingOf(thread)) found.push_back({serving, &cell, call});
      return true;
    });
  }
  // Handed on outside the threads' lock: the connection's state lock is
  // never taken inside it. A thread whose call ends meanwhile keeps its
  // connection (HandOn refuses), and its cell stays valid while its serving
  // reference lives.
  for (Long& call : found) {
    if (!call.connection->HandOn(*call.cell, call.call)) continue;
    taken_over_.fetch_add(1);
    serving_threads_.fetch_sub(1);  // until its call ends, it serves no connection
    working_.fetch_sub(1, std::memory_order_relaxed);
    (void)EnsureSpare();
  }
  return !look.quiet;
}

void ConnectionThreads::CountBlockedInCalls() {
  if (!bound_reached_.exchange(false, std::memory_order_relaxed)) {
    blocked_in_calls_.store(0, std::memory_order_relaxed);
    return;
  }
  // Threads in calls, a few of them asked each look (from where the last
  // look left off): the share found blocked stands for them all.
  std::vector<ServingThread*> in_calls;
  for (ServingThread* thread : threads_) {
    if (thread->cell.current() != 0) in_calls.push_back(thread);
  }
  int asked = 0;
  int blocked = 0;
  for (std::size_t i = 0; i < in_calls.size() && asked < kAskedPerLook; ++i, ++asked) {
    const ServingThread& thread = *in_calls[(next_asked_ + i) % in_calls.size()];
    blocked += IsRunnable(thread.tid.load(std::memory_order_relaxed)) ? 0 : 1;
  }
  next_asked_ += static_cast<std::size_t>(asked);
  const int estimate = asked == 0 ? 0 : static_cast<int>(in_calls.size()) * blocked / asked;
  blocked_in_calls_.store(estimate, std::memory_order_relaxed);
}

void ConnectionThreads::WakeOne() {
  const std::uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof one);
}

std::size_t ConnectionThreads::live_threads() const {
  base::MutexLock lock(mu_);
  return live_;
}

std::size_t ConnectionThreads::threads_started() const {
  base::MutexLock lock(mu_);
  return threads_started_;
}

}  // namespace fnrt::rpc
