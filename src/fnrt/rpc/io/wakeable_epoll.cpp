/*
 * Pairs an epoll set with an eventfd registered in it, so that another thread can end a wait on
 * the set.
 */
#include "fnrt/rpc/io/wakeable_epoll.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "fnrt/base/system_error_text.h"

namespace fnrt::rpc {

WakeableEpoll::~WakeableEpoll() {
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

base::Error WakeableEpoll::Open() {
  if (epoll_fd_ >= 0) return base::Error();
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return base::SystemError("epoll_create1", errno);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  if (wake_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    // Built before the closes below, which may overwrite errno.
    base::Error error = base::SystemError("eventfd", errno);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    ::close(epoll_fd_);
    // Back to -1, so that the destructor closes nothing twice and a later Open can try again.
    epoll_fd_ = wake_fd_ = -1;
    return error;
  }
  return base::Error();
}

bool WakeableEpoll::Wake() const {
  const std::uint64_t one = 1;
  // Nothing reads the counter back, so the level-triggered event stays ready.
  return ::write(wake_fd_, &one, sizeof one) >= 0;
}

}  // namespace fnrt::rpc
