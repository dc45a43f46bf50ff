#pragma once

// The cancellation state of one invocation: it ends when its deadline passes
// (expiry) or when the invocation is over (cancellation), whichever comes
// first. Expiry is the deadline compared with the clock, so no timer runs per
// call; a wait is bounded by the deadline and woken early by Cancel().

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "fnrt/base/error.h"
#include "fnrt/invocation/deadline.h"

namespace fnrt::invocation {

using base::Error;

// The two reasons a state ends, with codes kCanceled and kDeadlineExceeded.
const Error& ContextCanceled();          // "context canceled", type "CanceledError"
const Error& ContextDeadlineExceeded();  // "context deadline exceeded", type "DeadlineExceededError"

class CancellationState {
 public:
  explicit CancellationState(Deadline deadline) : deadline_(deadline) {}
  CancellationState(const CancellationState&) = delete;
  CancellationState& operator=(const CancellationState&) = delete;

  Deadline deadline() const { return deadline_; }

  // True once cancelled or once the deadline has passed. Allocates nothing.
  bool Done() const;

  // Null while not done; otherwise why it ended: ContextDeadlineExceeded() when
  // the deadline had passed before any cancellation, else ContextCanceled().
  Error Err() const;

  // Blocks until done.
  void Wait() const;

  // Blocks until done or until `timeout` has elapsed; returns Done().
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  // Ends the state (no effect when already cancelled) and wakes every waiter.
  void Cancel();

  // Ends the state for the same reason as `other`, if `other` has ended by
  // cancellation; used to mirror one state into another.
  void CancelLike(const CancellationState& other);

  // True while a thread waits in Wait() or WaitFor().
  bool has_waiters() const { return waiters_.load(std::memory_order_seq_cst) != 0; }

 private:
  enum End : std::uint8_t { kLive, kCanceled, kExpired };
  void EndWith(End end);
  bool WaitUntil(Deadline limit) const;

  const Deadline deadline_;
  std::atomic<End> end_{kLive};
  // Counted under mu_ before a waiter looks at end_, so that an ending that
  // sees none has nobody to wake, and takes no lock.
  mutable std::atomic<int> waiters_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable woken_;
};

// A copyable handle on an invocation's cancellation state that stays valid
// after the invocation is over, for work that outlives the handler's call
// (a thread it started, say) and must learn that the invocation has ended.
class CancellationWatch {
 public:
  explicit CancellationWatch(std::shared_ptr<const CancellationState> state) : state_(std::move(state)) {}

  Deadline deadline() const { return state_->deadline(); }
  bool Done() const { return state_->Done(); }
  Error Err() const { return state_->Err(); }
  void Wait() const { state_->Wait(); }
  bool WaitFor(std::chrono::nanoseconds timeout) const { return state_->WaitFor(timeout); }

 private:
  std::shared_ptr<const CancellationState> state_;
};

}  // namespace fnrt::invocation
