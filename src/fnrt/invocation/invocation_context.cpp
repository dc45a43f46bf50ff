#include "fnrt/invocation/invocation_context.h"

namespace fnrt::invocation {

CancellationWatch InvocationContext::Watch() const {
  std::lock_guard lock(watch_mu_);
  if (!watched_) {
    watched_ = std::make_shared<CancellationState>(state_.deadline());
    watched_->CancelLike(state_);  // the context may already be cancelled
    watch_made_.store(true, std::memory_order_release);
  }
  return CancellationWatch(watched_);
}

void InvocationContext::Cancel() {
  // state_ ends before the lock is taken, so a Watch() racing with this either
  // sees it ended or has made its mirror before we look for one.
  state_.Cancel();
  std::lock_guard lock(watch_mu_);
  if (watched_) watched_->CancelLike(state_);
}

}  // namespace fnrt::invocation
