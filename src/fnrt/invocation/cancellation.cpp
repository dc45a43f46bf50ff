/*
 * Settles how an invocation ends and lets threads wait for it. The stored end changes at most
 * once, from live to cancelled or expired, while a passed deadline counts as an end even when
 * nothing is stored. Queries therefore read the atomic first and then the clock, and waits sleep
 * on the condition variable that EndWith notifies.
 */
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

void CancellationState::Cancel() { EndWith(Now() >= deadline_ ? kExpired : kCanceled); }

void CancellationState::CancelLike(const CancellationState& other) {
  const End end = other.end_.load(std::memory_order_acquire);
  if (end != kLive) EndWith(end);
}

void CancellationState::EndWith(End end) {
  {
    // Storing under the mutex keeps a waiter from missing the notification between its test of
    // end_ and its sleep.
    std::lock_guard lock(mu_);
    if (end_.load(std::memory_order_relaxed) != kLive) return;
    end_.store(end, std::memory_order_release);
  }
  woken_.notify_all();
}

bool CancellationState::WaitUntil(Deadline limit) const {
  std::unique_lock lock(mu_);
  while (end_.load(std::memory_order_relaxed) == kLive && Now() < limit) woken_.wait_until(lock, limit);
  // Reaching the limit is not being done: a 50 ms wait with 2 s left gives false.
  return Done();
}

void CancellationState::Wait() const { WaitUntil(deadline_); }

bool CancellationState::WaitFor(std::chrono::nanoseconds timeout) const {
  if (timeout <= std::chrono::nanoseconds::zero()) return Done();
  return WaitUntil(EarlierOf(deadline_, Now(), timeout));
}

}  // namespace fnrt::invocation
