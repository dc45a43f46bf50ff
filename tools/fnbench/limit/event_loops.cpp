/*
 * Spreads accepted connections over detached epoll threads that answer framed calls. Add allocates
 * a Connection and passes its address through epoll to one Loop, which alone touches it from then
 * on and deletes it once Serve returns false. A connection alternates between two states, told
 * apart by whether `out` is empty: reading calls, or sending replies that did not fit the socket.
 * Start must succeed before Add, which needs the loops and the layouts.
 */
#include "fnbench/limit/event_loops.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace fnbench::limit {

namespace {

struct Connection {
  Connection(int fd, ReplyLayouts& layouts) : fd(fd), framer(layouts) {}
  ~Connection() { ::close(fd); }
  int fd;
  CallFramer framer;
  Bytes out;
  std::size_t sent = 0;  // of `out`
};

// Sends what is left of the connection's replies; false when the
// connection failed. Leaves the rest in `out` when the socket is full.
bool Flush(Connection& c) {
  while (c.sent < c.out.size()) {
    const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
    if (n > 0) {
      c.sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  c.out.clear();
  c.sent = 0;
  return true;
}

}  // namespace

struct EventLoops::Loop {
  int epoll = -1;

  void Run() {
    epoll_event events[64];
    for (;;) {
      const int n = ::epoll_wait(epoll, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Connection*>(events[i].data.ptr);
        if (!Serve(*c, events[i].events)) {
          ::epoll_ctl(epoll, EPOLL_CTL_DEL, c->fd, nullptr);
          // The destructor closes the socket. An epoll instance reports a descriptor once per
          // wait, so no later entry of this batch points at `c`.
          delete c;
        }
      }
    }
  }

  // One read and the replies it makes whole, or the rest of the replies
  // when the socket had no room; false once the connection is done.
  bool Serve(Connection& c, std::uint32_t ready) {
    if (!c.out.empty()) {
      if (!Flush(c)) return false;
      // Took has already answered every whole call in the buffer, so waiting for new input strands
      // none.
      if (c.out.empty()) Watch(c, EPOLLIN);
      return true;
    }
    if ((ready & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) return true;
    const std::span<std::uint8_t> space = c.framer.ReadSpace();
    const ssize_t n = ::read(c.fd, space.data(), space.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) return false;
    if (!c.framer.Took(static_cast<std::size_t>(n), c.out, [] {})) return false;
    if (!Flush(c)) return false;
    if (!c.out.empty()) Watch(c, EPOLLOUT);
    return true;
  }

  void Watch(Connection& c, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = &c;
    ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &event);
  }
};

EventLoops::EventLoops() = default;
EventLoops::~EventLoops() = default;

bool EventLoops::Start(int count, ReplyLayouts& layouts) {
  layouts_ = &layouts;
  for (int i = 0; i < count; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (loop->epoll < 0) return false;
    loops_.push_back(std::move(loop));
  }
  // Threads start only after every epoll instance exists, so a failed Start leaves none running.
  for (auto& loop : loops_) threads_.emplace_back([l = loop.get()] { l->Run(); });
  for (auto& thread : threads_) thread.detach();
  return true;
}

void EventLoops::Add(int fd) {
  // With three loops the fourth connection goes to loop 0 again. The plain counter needs all calls
  // of Add to come from one thread.
  Loop& loop = *loops_[next_++ % loops_.size()];
  auto* c = new Connection(fd, *layouts_);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = c;
  if (::epoll_ctl(loop.epoll, EPOLL_CTL_ADD, fd, &event) != 0) delete c;
}

}  // namespace fnbench::limit
