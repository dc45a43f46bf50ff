#include "fnrt/rpc/internal/connection_threads.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "fnrt/rpc/internal/served_connection.h"
#include "fnrt/rpc/internal/usable_cpus.h"

namespace fnrt::rpc {
namespace {

using Clock = std::chrono::steady_clock;

void* const kWakeEvent = nullptr;  // the eventfd's event; every connection's carries its pointer

}  // namespace

void ServingThread::CallStarted() {
  // Only this thread writes the state outside a take-over, and no take-over
  // happens while it reads.
  const std::uint64_t started = (call_.load(std::memory_order_relaxed) >> 2) + 1;
  // Sequentially consistent with a watcher going to sleep: either it sees
  // this call in its last look, or this sees it asleep and wakes one.
  call_.store((started << 2) | kInCall, std::memory_order_seq_cst);
  if (threads_.watch_asleep_.load(std::memory_order_seq_cst)) threads_.WakeWatcher();
  (void)threads_.EnsureSpare();  // an idle thread watches this call
}

bool ServingThread::CallFinished() {
  std::uint64_t state = call_.load(std::memory_order_acquire);
  if ((state & kPhaseMask) != kInCall) return false;
  return call_.compare_exchange_strong(state, (state & ~kPhaseMask) | kReading, std::memory_order_acq_rel,
                                       std::memory_order_acquire);
}

ConnectionThreads::ConnectionThreads(ThreadStart thread_start, std::size_t threads_per_cpu)
    : thread_start_(thread_start), threads_per_cpu_(threads_per_cpu) {}

std::size_t ConnectionThreads::MaxThreads() {
  // Looked up when first needed: the first two threads never are, so the
  // first reply waits for no reading of /proc and /sys.
  if (serving_threads_ < 2) return 2;
  if (max_threads_ == 0) max_threads_ = std::max<std::size_t>(threads_per_cpu_ * UsableCpus(), 2);
  return max_threads_;
}

ConnectionThreads::~ConnectionThreads() {
  stopping_.store(true);
  std::unique_lock lock(mu_);
  if (wake_fd_ >= 0) {
    lock.unlock();
    WakeOne();  // each thread that sees it passes it on
    lock.lock();
  }
  all_exited_.wait(lock, [&] { return threads_.empty(); });
  // Only parked connections are left; each is closed.
  while (connections_ != nullptr) {
    ServedConnection* connection = connections_;
    lock.unlock();
    connection->DropParked();  // ends it, which takes it off the list
    lock.lock();
    if (connections_ == connection) Unlink(*connection);  // not parked after all: off the list anyway
  }
  lock.unlock();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool ConnectionThreads::Adopt(const std::shared_ptr<ServedConnection>& connection) {
  {
    std::lock_guard lock(mu_);
    if (epoll_fd_ < 0) {
      epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
      if (epoll_fd_ < 0) return false;
      wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.ptr = kWakeEvent;
      if (wake_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
        if (wake_fd_ >= 0) ::close(wake_fd_);
        ::close(epoll_fd_);
        wake_fd_ = epoll_fd_ = -1;
        return false;
      }
    }
    connection->prev_ = nullptr;
    connection->next_ = connections_;
    if (connections_ != nullptr) connections_->prev_ = connection.get();
    connections_ = connection.get();
    ++connection_count_;
  }
  connection->MarkParked();
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = connection.get();
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, connection->fd(), &ev) != 0) {
    connection->DropParked();  // ends it
    return false;
  }
  // The first connection makes the first thread, which serves it, and here,
  // beside that thread's work, the one that stands by; later ones only when
  // none is idle.
  if (live_threads() == 0) (void)StartThread();
  (void)EnsureSpare();
  return true;
}

bool ConnectionThreads::EnsureSpare() {
  if (idle_.load(std::memory_order_relaxed) > 0) return true;
  // One thread on its way at a time: a burst of work that ends at once (a
  // crowd of connections closing) does not make a thread for each.
  if (spawning_.exchange(true, std::memory_order_acq_rel)) return true;
  if (StartThread()) return true;
  spawning_.store(false, std::memory_order_release);
  return false;
}

bool ConnectionThreads::Arm(int fd, ServedConnection* connection, std::uint32_t events) {
  if (stopping()) return true;  // held parked until the end, then closed
  epoll_event ev{};
  ev.events = events | EPOLLONESHOT;
  ev.data.ptr = connection;
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void ConnectionThreads::Forget(ServedConnection& connection, int fd) {
  std::lock_guard lock(mu_);
  if (connection.prev_ != nullptr || connections_ == &connection) {
    Unlink(connection);
    (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  }
}

void ConnectionThreads::Unlink(ServedConnection& connection) {
  if (connection.prev_ != nullptr) {
    connection.prev_->next_ = connection.next_;
  } else {
    connections_ = connection.next_;
  }
  if (connection.next_ != nullptr) connection.next_->prev_ = connection.prev_;
  connection.prev_ = connection.next_ = nullptr;
  --connection_count_;
}

bool ConnectionThreads::StartThread() {
  auto* thread = new ServingThread(*this);
  {
    std::lock_guard lock(mu_);
    if (stopping() || serving_threads_ >= MaxThreads()) {
      delete thread;
      return false;
    }
    threads_.push_back(thread);
    ++serving_threads_;
    ++threads_started_;
  }
  pthread_attr_t attr;
  bool started = pthread_attr_init(&attr) == 0;
  if (started) {
    pthread_attr_setstacksize(&attr, kStackBytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    started = pthread_create(&id, &attr, &ConnectionThreads::ThreadMain, thread) == 0;
    pthread_attr_destroy(&attr);
  }
  if (started) return true;
  std::lock_guard lock(mu_);
  threads_.erase(std::find(threads_.begin(), threads_.end(), thread));
  --serving_threads_;
  delete thread;
  all_exited_.notify_all();
  return false;
}

void* ConnectionThreads::ThreadMain(void* arg) {
  auto* thread = static_cast<ServingThread*>(arg);
  ConnectionThreads& threads = thread->threads_;
  if (threads.thread_start_ != nullptr) threads.thread_start_();
  threads.Run(*thread);
  {
    std::lock_guard lock(threads.mu_);
    threads.threads_.erase(std::find(threads.threads_.begin(), threads.threads_.end(), thread));
    if (!thread->retired_) --threads.serving_threads_;
    if (threads.watcher_ == thread) threads.watcher_ = nullptr;
    delete thread;
    // After the lock is released the set may be destroyed: nothing of it is
    // touched again.
    threads.all_exited_.notify_all();
  }
  return nullptr;
}

// noexcept: an exception escaping the serving is a fault that ends the process.
void ConnectionThreads::Run(ServingThread& me) {
  [&]() noexcept {
    Clock::time_point idle_since = Clock::now();
    spawning_.store(false, std::memory_order_release);  // this thread is the one on its way
    for (;;) {
      bool watching = false;
      bool last = false;
      {
        std::lock_guard lock(mu_);
        if (!watch_asleep_.load(std::memory_order_relaxed) && (watcher_ == nullptr || watcher_ == &me)) {
          watcher_ = &me;
          watching = true;
        }
        last = serving_threads_ <= 1;
      }
      int timeout_ms = -1;
      if (watching) {
        timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(kPeriod).count());
      } else if (!last || closed_since_quiet_.load(std::memory_order_relaxed) > 0) {
        const auto left = kRetirement - (Clock::now() - idle_since);
        timeout_ms = static_cast<int>(
            std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
      }
      epoll_event ev{};
      idle_.fetch_add(1, std::memory_order_relaxed);
      const int n = ::epoll_wait(epoll_fd_, &ev, 1, timeout_ms);
      idle_.fetch_sub(1, std::memory_order_relaxed);
      if (stopping()) {
        WakeOne();  // passed on to the next idle thread
        return;
      }
      std::shared_ptr<ServedConnection> connection;
      if (n == 1 && ev.data.ptr == kWakeEvent) {
        std::uint64_t count = 0;
        (void)::read(wake_fd_, &count, sizeof count);
        std::lock_guard lock(mu_);
        watcher_ = &me;  // woken to watch
        continue;
      }
      if (n == 1) {
        connection = ServedConnection::Unpark(ev.data.ptr, me);
      } else if (watching) {
        connection = LookForLongCalls(me);
      }
      if (connection) {
        bool pass_watch = false;
        {
          std::lock_guard lock(mu_);
          if (watcher_ == &me) {
            watcher_ = nullptr;
            pass_watch = !watch_asleep_.load(std::memory_order_relaxed);
          }
        }
        if (pass_watch) WakeOne();
        Serve(me, std::move(connection));
        idle_since = Clock::now();
        continue;
      }
      // A thread that watches stays: calls are in flight.
      if (watching || Clock::now() - idle_since < kRetirement) continue;
      // Idle long enough: what closed connections freed goes back, and a
      // thread that is not the last one exits.
      if (closed_since_quiet_.exchange(0, std::memory_order_relaxed) > 0 && quiet_hook_ != nullptr) {
        quiet_hook_();
      }
      bool retire = false;
      {
        std::lock_guard lock(mu_);
        // Decided and counted at once, so that two threads idle alike do
        // not both take themselves for the one that may go.
        retire = serving_threads_ > 1;
        if (retire) {
          --serving_threads_;
          me.retired_ = true;
        }
      }
      if (retire) {
        // What the thread's calls left free in the heap goes back with it,
        // unless another thread is giving memory back already.
        if (quiet_hook_ != nullptr && !trimming_.exchange(true, std::memory_order_acq_rel)) {
          quiet_hook_();
          trimming_.store(false, std::memory_order_release);
        }
        return;
      }
      idle_since = Clock::now();
    }
  }();
}

void ConnectionThreads::Serve(ServingThread& me, std::shared_ptr<ServedConnection> connection) {
  {
    std::lock_guard lock(mu_);
    me.serving_ = connection;
  }
  connection->Serve(me);
  std::lock_guard lock(mu_);
  me.serving_.reset();
  if (me.handed_on()) {  // its call was taken over and has ended: serving again
    me.call_.store(me.call_.load(std::memory_order_relaxed) & ~ServingThread::kPhaseMask,
                   std::memory_order_relaxed);
    me.seen_ = me.call_.load(std::memory_order_relaxed);
    ++serving_threads_;
  }
}

std::shared_ptr<ServedConnection> ConnectionThreads::LookForLongCalls(ServingThread& me) {
  std::lock_guard lock(mu_);
  bool in_call = false;
  for (ServingThread* thread : threads_) {
    if (thread == &me) continue;
    const std::uint64_t state = thread->call_.load(std::memory_order_seq_cst);
    if ((state & ServingThread::kPhaseMask) != ServingThread::kInCall) {
      thread->seen_ = state;
      continue;
    }
    in_call = true;
    if (state != thread->seen_) {
      thread->seen_ = state;
      continue;
    }
    // Still in the call it was in a period ago: its connection goes on here.
    std::shared_ptr<ServedConnection> connection = thread->serving_;
    if (!connection || !connection->TakeOver(*thread, state, me)) continue;
    thread->seen_ = thread->call_.load(std::memory_order_relaxed);
    --serving_threads_;  // until its call ends, it serves no connection
    ++taken_over_;
    quiet_looks_ = 0;
    me.serving_ = connection;
    return connection;
  }
  if (in_call) {
    quiet_looks_ = 0;
    return nullptr;
  }
  if (++quiet_looks_ < kQuietLooks) return nullptr;
  quiet_looks_ = 0;
  watch_asleep_.store(true, std::memory_order_seq_cst);
  // A call that started before the flag was set shows in this look; one that
  // starts later finds the flag and wakes a watcher.
  for (ServingThread* thread : threads_) {
    if ((thread->call_.load(std::memory_order_seq_cst) & ServingThread::kPhaseMask) ==
        ServingThread::kInCall) {
      watch_asleep_.store(false, std::memory_order_relaxed);
      return nullptr;
    }
  }
  watcher_ = nullptr;
  return nullptr;
}

void ConnectionThreads::WakeWatcher() {
  if (watch_asleep_.exchange(false, std::memory_order_seq_cst)) WakeOne();
}

void ConnectionThreads::WakeOne() {
  const std::uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof one);
}

std::size_t ConnectionThreads::live_threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

std::size_t ConnectionThreads::threads_started() const {
  std::lock_guard lock(mu_);
  return threads_started_;
}

std::size_t ConnectionThreads::taken_over() const {
  std::lock_guard lock(mu_);
  return taken_over_;
}

std::size_t ConnectionThreads::connections() const {
  std::lock_guard lock(mu_);
  return connection_count_;
}

}  // namespace fnrt::rpc
