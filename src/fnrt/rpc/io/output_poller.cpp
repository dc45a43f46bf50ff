/*
 * Runs one thread that waits in epoll for sockets to become writable and calls SendQueued on their
 * connections. Watch registers a connection and stores a shared pointer to it; SendQueued then
 * answers each event through Rearm or Forget. The map and the registrations change under mu_,
 * which is taken after a connection's output lock, so Run must let go of mu_ before it calls
 * SendQueued.
 */
#include "fnrt/rpc/io/output_poller.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "fnrt/base/system_error_text.h"
#include "fnrt/rpc/io/socket_connection.h"

namespace fnrt::rpc {
namespace {

// One-shot: after an event the socket stays silent until Rearm, so a socket that remains writable
// does not wake the thread again and again.
constexpr std::uint32_t kWritable = EPOLLOUT | EPOLLONESHOT;

}  // namespace

OutputPoller::~OutputPoller() {
  {
    std::lock_guard lock(mu_);
    if (!epoll_.is_open()) return;
    if (!epoll_.Wake()) {
      // The thread cannot be woken; it is left waiting rather than joined.
      thread_.detach();
    }
  }
  // Joined outside the lock, because Run may need mu_ to finish its current events before it sees
  // the wake.
  if (thread_.joinable()) thread_.join();
}

base::Error OutputPoller::Start() {
  std::lock_guard lock(mu_);
  if (epoll_.is_open()) return base::Error();
  if (base::Error error = epoll_.Open()) return error;
  thread_ = std::thread([this] { Run(); });
  return base::Error();
}

base::Error OutputPoller::Watch(std::shared_ptr<SocketConnection> connection) {
  std::lock_guard lock(mu_);
  if (!epoll_.is_open()) return base::Error::Text("output poller not running");
  epoll_event ev{};
  ev.events = kWritable;
  ev.data.ptr = connection.get();
  if (::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, connection->fd(), &ev) != 0)
    return base::SystemError("epoll_ctl", errno);
  // Still under the lock taken before epoll_ctl, so an event that fires at once finds its entry in
  // Run.
  watched_.emplace(connection.get(), std::move(connection));
  return base::Error();
}

bool OutputPoller::Rearm(SocketConnection* connection) {
  std::lock_guard lock(mu_);
  epoll_event ev{};
  ev.events = kWritable;
  ev.data.ptr = connection;
  return ::epoll_ctl(epoll_.fd(), EPOLL_CTL_MOD, connection->fd(), &ev) == 0;
}

void OutputPoller::Forget(SocketConnection* connection) {
  std::lock_guard lock(mu_);
  ::epoll_ctl(epoll_.fd(), EPOLL_CTL_DEL, connection->fd(), nullptr);
  watched_.erase(connection);
}

std::size_t OutputPoller::watched() const {
  std::lock_guard lock(mu_);
  return watched_.size();
}

void OutputPoller::Run() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll_.fd(), events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) return;  // woken to stop
      std::shared_ptr<SocketConnection> connection;
      {
        std::lock_guard lock(mu_);
        auto it = watched_.find(static_cast<SocketConnection*>(events[i].data.ptr));
        // The event's pointer serves only as a key until the map confirms it, so an event for a
        // forgotten connection is dropped without touching the object.
        if (it == watched_.end()) continue;
        connection = it->second;
      }
      // Held here until SendQueued returns, so Forget never destroys it.
      connection->SendQueued();
    }
  }
}

}  // namespace fnrt::rpc
