#pragma once

// One thread for the whole process that sends the queued output of
// connections whose peers are not reading fast enough. A connection is
// watched only while it has queued bytes; the poller holds it alive for that
// time. A peer that never reads therefore costs the memory of its queued
// replies, not a thread per reply.
//
// The thread is started by whoever builds the poller (Start); a poller that
// is not running watches nothing, and senders then wait for the socket
// themselves.

#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "fnrt/base/error.h"
#include "fnrt/rpc/io/wakeable_epoll.h"

namespace fnrt::rpc {

class SocketConnection;

class OutputPoller {
 public:
  OutputPoller() = default;  // not running: see Start
  ~OutputPoller();           // stops the thread; connections still watched are let go
  OutputPoller(const OutputPoller&) = delete;
  OutputPoller& operator=(const OutputPoller&) = delete;

  // Makes the poller's epoll set and starts its thread; null once running,
  // also on later calls. The failure of a system call when it cannot run.
  base::Error Start();

  // Starts watching `connection` for writability; SendQueued() is called each
  // time it is writable until it returns false. An error when the poller is
  // not running or cannot watch it; the caller then sends itself.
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

  mutable std::mutex mu_;
  WakeableEpoll epoll_;  // woken to stop the thread
  std::thread thread_;
  std::unordered_map<SocketConnection*, std::shared_ptr<SocketConnection>> watched_;
};

}  // namespace fnrt::rpc
