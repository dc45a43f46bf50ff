#include "fnrt/rpc/internal/call_slots.h"

#include <utility>

namespace fnrt::rpc {

// The counter and the queue's size are read and written sequentially
// consistent: a call that queues and a call that ends at the same moment
// each look at what the other wrote, so at least one of them sees both
// the free slot and the waiter, and hands the one to the other.

bool CallSlots::TakeOrWait(std::shared_ptr<SlotWaiter> waiter) {
  if (waiting_.load() == 0) {
    if (in_use_.fetch_add(1) < slots_) return true;
    in_use_.fetch_sub(1);
  }
  std::shared_ptr<SlotWaiter> granted;
  {
    base::MutexLock lock(mu_);
    queue_.push_back(waiter);
    waiting_.store(queue_.size());
    // A slot freed before the waiter showed: the first in the queue has it.
    if (in_use_.fetch_add(1) >= slots_) {
      in_use_.fetch_sub(1);
      return false;
    }
    granted = std::move(queue_.front());
    queue_.pop_front();
    waiting_.store(queue_.size());
  }
  if (granted == waiter) return true;
  granted->SlotGranted();
  return false;
}

void CallSlots::Release() {
  std::shared_ptr<SlotWaiter> granted;
  if (waiting_.load() > 0) {
    base::MutexLock lock(mu_);
    if (!queue_.empty()) {
      // The slot passes to the first waiter: the count stays as it is.
      granted = std::move(queue_.front());
      queue_.pop_front();
      waiting_.store(queue_.size());
    }
  }
  if (!granted) {
    in_use_.fetch_sub(1);
    // A waiter that queued after the look above, having found every slot
    // taken, gets the one just freed.
    if (waiting_.load() == 0) return;
    base::MutexLock lock(mu_);
    if (queue_.empty()) return;
    if (in_use_.fetch_add(1) >= slots_) {
      in_use_.fetch_sub(1);
      return;
    }
    granted = std::move(queue_.front());
    queue_.pop_front();
    waiting_.store(queue_.size());
  }
  granted->SlotGranted();
}

void CallSlots::DropWaiters() {
  std::deque<std::shared_ptr<SlotWaiter>> dropped;
  {
    base::MutexLock lock(mu_);
    dropped.swap(queue_);
    waiting_.store(0);
  }
}

}  // namespace fnrt::rpc
