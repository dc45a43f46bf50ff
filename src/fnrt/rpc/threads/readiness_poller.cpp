#include "fnrt/rpc/threads/readiness_poller.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "fnrt/base/system_error_text.h"

namespace fnrt::rpc {
namespace {

// Readable, or hung up (EPOLLHUP and EPOLLERR come unasked): the reader then
// meets the end of the stream or the error.
constexpr std::uint32_t kReadable = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

}  // namespace

ReadinessPoller::~ReadinessPoller() {
  Stop();
  std::vector<std::shared_ptr<PoolJob>> released;
  {
    std::lock_guard lock(mu_);
    while (parked_ != nullptr) {
      ParkingSpot& spot = *parked_;
      released.push_back(std::move(spot.job_));
      Unlink(spot);
    }
  }
  released.clear();  // outside the lock: each reader closes its connection
}

base::Error ReadinessPoller::Start(WorkerPool& pool) {
  std::lock_guard lock(mu_);
  if (epoll_.is_open() || stopped_) return base::Error();
  pool_ = &pool;
  if (base::Error error = epoll_.Open()) return error;
  thread_ = std::thread([this] { Run(); });
  return base::Error();
}

void ReadinessPoller::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    if (!thread_.joinable()) return;
    if (!epoll_.Wake()) {
      // The thread cannot be woken; it is left waiting rather than joined.
      thread_.detach();
      return;
    }
  }
  thread_.join();
}

bool ReadinessPoller::Park(int fd, ParkingSpot& spot, std::shared_ptr<PoolJob> job) {
  {
    std::lock_guard lock(mu_);
    if (!epoll_.is_open()) return false;
    spot.job_ = std::move(job);
    Link(spot);
    if (stopped_) return true;  // held until destruction, never run again
  }
  // Linked before it is armed: the thread may take it the moment it is.
  epoll_event ev{};
  ev.events = kReadable;
  ev.data.ptr = &spot;
  if (::epoll_ctl(epoll_.fd(), EPOLL_CTL_MOD, fd, &ev) == 0) return true;
  if (errno == ENOENT && ::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, fd, &ev) == 0) return true;
  std::shared_ptr<PoolJob> back;
  std::lock_guard lock(mu_);
  back = std::move(spot.job_);  // not armed: still the caller's, who holds it too
  Unlink(spot);
  return false;
}

std::size_t ReadinessPoller::parked() const {
  std::lock_guard lock(mu_);
  return parked_count_;
}

void ReadinessPoller::Link(ParkingSpot& spot) {
  spot.prev_ = nullptr;
  spot.next_ = parked_;
  if (parked_ != nullptr) parked_->prev_ = &spot;
  parked_ = &spot;
  ++parked_count_;
}

void ReadinessPoller::Unlink(ParkingSpot& spot) {
  if (spot.prev_ != nullptr) {
    spot.prev_->next_ = spot.next_;
  } else {
    parked_ = spot.next_;
  }
  if (spot.next_ != nullptr) spot.next_->prev_ = spot.prev_;
  spot.prev_ = spot.next_ = nullptr;
  --parked_count_;
}

void ReadinessPoller::Run() {
  epoll_event events[64];
  for (;;) {
    const int n = ::epoll_wait(epoll_.fd(), events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) return;  // woken to stop
      auto& spot = *static_cast<ParkingSpot*>(events[i].data.ptr);
      std::shared_ptr<PoolJob> job;
      {
        std::lock_guard lock(mu_);
        if (!spot.job_) continue;
        job = std::move(spot.job_);
        Unlink(spot);
      }
      pool_->Submit(std::move(job));
    }
  }
}

}  // namespace fnrt::rpc
