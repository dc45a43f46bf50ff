#include "fnrt/invocation/cancellation.h"

#include <algorithm>

namespace fnrt::invocation {

namespace {
using Clock = std::chrono::system_clock;

Deadline Now() { return std::chrono::time_point_cast<Deadline::duration>(Clock::now()); }

// now + timeout, clamped to `cap` (and never beyond the representable range).
Deadline EarlierOf(Deadline cap, Deadline now, std::chrono::nanoseconds timeout) {
  Deadline::rep limit;
  // WaitFor passes only positive timeouts, so with a clock past the epoch an overflow means an
  // instant later than any Deadline, and the cap is the earlier one.
  if (__builtin_add_overflow(now.time_since_epoch().count(), timeout.count(), &limit)) return cap;
  return std::min(cap, Deadline(Deadline::duration(limit)));
}
}  // namespace

const Error& ContextCanceled() {
  static const Error error(base::ErrorCode::kCanceled, "context canceled", "CanceledError");
  return error;
}

const Error& ContextDeadlineExceeded() {
  static const Error error(base::ErrorCode::kDeadlineExceeded, "context deadline exceeded",
                           "DeadlineExceededError");
  return error;
}

bool CancellationState::Done() const {
  return end_.load(std::memory_order_acquire) != kLive || Now() >= deadline_;
}

Error CancellationState::Err() const {
  // The stored reason comes before the clock, so a state cancelled early still reports
  // cancellation after its deadline passes.
  switch (end_.load(std::memory_order_acquire)) {
    case kCanceled:
      return ContextCanceled();
    case kExpired:
      return ContextDeadlineExceeded();
    case kLive:
      break;
  }
  return Now() >= deadline_ ? ContextDeadlineExceeded() : Error();
}

void CancellationState::Cancel() {
  if (end_.load(std::memory_order_acquire) != kLive) return;  // ended already: the clock is not read
  EndWith(Now() >= deadline_ ? kExpired : kCanceled);
}

void CancellationState::CancelLike(const CancellationState& other) {
  const End end = other.end_.load(std::memory_order_acquire);
  if (end != kLive) EndWith(end);
}

void CancellationState::EndWith(End end) {
  End live = kLive;
  if (!end_.compare_exchange_strong(live, end, std::memory_order_seq_cst)) return;
  // A waiter counts itself before it looks at end_: one that saw the state
  // live is counted here, and holds mu_ until it waits, so taking mu_ once
  // before waking makes sure it hears.
  if (waiters_.load(std::memory_order_seq_cst) == 0) return;
  { std::lock_guard lock(mu_); }
  woken_.notify_all();
}

bool CancellationState::WaitUntil(Deadline limit) const {
  std::unique_lock lock(mu_);
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  while (end_.load(std::memory_order_seq_cst) == kLive && Now() < limit) woken_.wait_until(lock, limit);
  waiters_.fetch_sub(1, std::memory_order_relaxed);
  return Done();
}

void CancellationState::Wait() const { WaitUntil(deadline_); }

bool CancellationState::WaitFor(std::chrono::nanoseconds timeout) const {
  if (timeout <= std::chrono::nanoseconds::zero()) return Done();
  return WaitUntil(EarlierOf(deadline_, Now(), timeout));
}

}  // namespace fnrt::invocation
