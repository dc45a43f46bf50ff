#pragma once

// An epoll set with an eventfd in it, so that the thread waiting on the set
// can be woken from outside (to stop it). The wake-up's event carries a null
// data.ptr; every other event a user adds should carry a pointer. Both
// descriptors are closed with the object.

#include "fnrt/base/error.h"

namespace fnrt::rpc {

class WakeableEpoll {
 public:
  WakeableEpoll() = default;
  ~WakeableEpoll();
  WakeableEpoll(const WakeableEpoll&) = delete;
  WakeableEpoll& operator=(const WakeableEpoll&) = delete;

  // Makes the set and its wake-up descriptor; on failure neither is kept.
  base::Error Open();
  bool is_open() const { return epoll_fd_ >= 0; }

  // The epoll set, or -1 before Open.
  int fd() const { return epoll_fd_; }

  // Makes a wait on the set return with the null event, now and every time
  // after. False when the wake-up could not be written.
  bool Wake() const;

 private:
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
};

}  // namespace fnrt::rpc
