#pragma once

// One thread for the whole process that sends the queued output of
// connections whose peers are not reading fast enough. A connection is
// watched only while it has queued bytes; the poller holds it alive for that
// time. A peer that never reads therefore costs the memory of its queued
// replies, not a thread per reply.

#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/error.h"

namespace rpc {

class SocketConnection;

class OutputPoller {
 public:
  OutputPoller() = default;
  ~OutputPoller();  // stops the thread; connections still watched are let go
  OutputPoller(const OutputPoller&) = delete;
  OutputPoller& operator=(const OutputPoller&) = delete;

  static OutputPoller& Process();  // never destroyed

  // Starts watching `connection` for writability, starting the thread on first
  // use; SendQueued() is called each time it is writable until it returns
  // false. An error when the poller cannot run; the caller then sends itself.
  base::Error Watch(std::shared_ptr<SocketConnection> connection);

  // For SocketConnection::SendQueued, called on the poller's thread with the
  // connection's output lock held: watch once more, or stop watching (the
  // poller's thread still holds the connection while this runs). Rearm
  // returns false when the connection cannot be watched again.
  bool Rearm(SocketConnection* connection);
  void Forget(SocketConnection* connection);

  std::size_t watched() const;

 private:
  void Run();
  base::Error Start();  // needs mu_

  mutable std::mutex mu_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that stops the thread
  std::thread thread_;
  std::unordered_map<SocketConnection*, std::shared_ptr<SocketConnection>> watched_;
};

}  // namespace rpc
