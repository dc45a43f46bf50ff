#pragma once

// The call slots: how many calls may be performed at once, across every
// connection, counting those whose connection was handed on. A call that
// finds none waits, its connection held without a thread, in the order the
// calls came, until a call ends and hands its slot on.
//
// Taking and giving back a slot is one atomic operation while slots are
// free; the waiting queue's lock is taken only once they have run out.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>

#include "fnrt/base/mutex.h"

namespace fnrt::rpc {

// What waits for a slot: told once when it has one.
class SlotWaiter {
 public:
  virtual void SlotGranted() = 0;

 protected:
  ~SlotWaiter() = default;
};

class CallSlots {
 public:
  explicit CallSlots(std::size_t slots) : slots_(slots) {}

  // A slot for a call now: true when taken; false when none is free, and
  // then `waiter` is queued and told by SlotGranted once one is its own.
  bool TakeOrWait(std::shared_ptr<SlotWaiter> waiter) FN_EXCLUDES(mu_);
  // Gives a slot back: it goes to the first waiter, if any, told outside
  // every lock of this class.
  void Release() FN_EXCLUDES(mu_);

  std::size_t slots() const { return slots_; }
  std::size_t in_use() const { return in_use_.load(std::memory_order_relaxed); }
  std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }
  // Empties the queue (the waiters are dropped untold): for the end.
  void DropWaiters() FN_EXCLUDES(mu_);

 private:
  const std::size_t slots_;
  std::atomic<std::size_t> in_use_{0};
  std::atomic<std::size_t> waiting_{0};  // queue_.size(), for a look without the lock
  base::Mutex mu_;
  std::deque<std::shared_ptr<SlotWaiter>> queue_ FN_GUARDED_BY(mu_);
};

}  // namespace fnrt::rpc
