#include "fnrt/rpc/threads/reading_monitor.h"

#include <utility>

namespace fnrt::rpc {

MonitoredReading::~MonitoredReading() { StopWatching(); }

void MonitoredReading::Watch(std::weak_ptr<PoolJob> job) {
  std::lock_guard lock(monitor_.mu_);
  if (watched_) return;
  job_ = std::move(job);
  monitor_.Add(*this);
}

void MonitoredReading::StopWatching() {
  std::lock_guard lock(monitor_.mu_);
  if (watched_) monitor_.Remove(*this);
}

void MonitoredReading::CallStarted() {
  // Only the reading worker writes the state outside the monitor's hand-on,
  // and no hand-on happens while it reads.
  const std::uint64_t started = (state_.load(std::memory_order_relaxed) >> 2) + 1;
  // Sequentially consistent with the monitor's going to sleep: either it sees
  // this call in its last look, or this sees it asleep and wakes it.
  state_.store((started << 2) | kInCall, std::memory_order_seq_cst);
  if (monitor_.sleeping_.load(std::memory_order_seq_cst)) monitor_.Wake();
}

bool MonitoredReading::CallFinished() {
  std::uint64_t state = state_.load(std::memory_order_acquire);
  if ((state & kPhaseMask) != kInCall) return false;
  return state_.compare_exchange_strong(state, (state & ~kPhaseMask) | kReading, std::memory_order_acq_rel,
                                        std::memory_order_acquire);
}

ReadingMonitor::ReadingMonitor(std::chrono::microseconds period) : period_(period) {}

ReadingMonitor::~ReadingMonitor() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void ReadingMonitor::Start() {
  std::lock_guard lock(mu_);
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

void ReadingMonitor::Add(MonitoredReading& reading) {
  if (reading.watched_) return;
  reading.watched_ = true;
  reading.seen_ = reading.state_.load(std::memory_order_relaxed);
  reading.prev_ = nullptr;
  reading.next_ = readings_;
  if (readings_) readings_->prev_ = &reading;
  readings_ = &reading;
}

void ReadingMonitor::Remove(MonitoredReading& reading) {
  if (reading.prev_) {
    reading.prev_->next_ = reading.next_;
  } else {
    readings_ = reading.next_;
  }
  if (reading.next_) reading.next_->prev_ = reading.prev_;
  reading.prev_ = reading.next_ = nullptr;
  reading.watched_ = false;
}

std::size_t ReadingMonitor::handed_on() const {
  std::lock_guard lock(mu_);
  return handed_on_;
}

bool ReadingMonitor::Look() {
  bool changed = false;
  for (MonitoredReading* r = readings_; r != nullptr; r = r->next_) {
    std::uint64_t state = r->state_.load(std::memory_order_seq_cst);
    if (state != r->seen_) {
      r->seen_ = state;
      r->looks_in_call_ = 0;
      changed = true;
      continue;
    }
    if ((state & MonitoredReading::kPhaseMask) != MonitoredReading::kInCall) continue;
    // Still in the call it was in a period ago. Until it is handed on it
    // counts as a change, so that the thread does not go to sleep on it.
    changed = true;
    ++r->looks_in_call_;
    if (r->looks_in_call_ < kPeriodsBeforeNewWorker && r->pool_.idle_threads() == 0) continue;
    // Holding the job first keeps the reader alive for the submission, even
    // if its call ends meanwhile and its worker lets go. It is never the last
    // holder here: a watched reading is held by the worker that reads or
    // performs a call, and that worker stops watching before it lets go.
    std::shared_ptr<PoolJob> job = r->job_.lock();
    if (!job) continue;
    const std::uint64_t handed_on = (state & ~MonitoredReading::kPhaseMask) | MonitoredReading::kHandedOn;
    if (!r->state_.compare_exchange_strong(state, handed_on, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
      continue;  // the call has just finished; seen as a change next time
    }
    r->seen_ = handed_on;
    ++handed_on_;
    r->pool_.Submit(std::move(job));
  }
  return changed;
}

void ReadingMonitor::Run() {
  std::unique_lock lock(mu_);
  // Started with nothing to watch (at start-up, before the first connection):
  // it goes to sleep at the first quiet look instead of ticking for twenty
  // periods while the process is still coming up.
  int quiet = kQuietPeriodsBeforeSleeping - 1;
  while (!stopping_) {
    quiet = Look() ? 0 : quiet + 1;
    if (quiet >= kQuietPeriodsBeforeSleeping) {
      quiet = 0;
      sleeping_.store(true, std::memory_order_seq_cst);
      // A call that started before the flag was set shows up in this look;
      // one that starts later finds the flag and wakes the thread.
      if (!Look()) {
        cv_.wait(lock, [&] { return stopping_ || !sleeping_.load(std::memory_order_relaxed); });
        continue;  // the next look notes the call that woke it
      }
      sleeping_.store(false, std::memory_order_relaxed);
    }
    cv_.wait_for(lock, period_, [&] { return stopping_; });
  }
}

void ReadingMonitor::Wake() {
  if (!sleeping_.exchange(false, std::memory_order_seq_cst)) return;  // already woken
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

}  // namespace fnrt::rpc
