#include "fnrt/rpc/internal/socket_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "fnrt/base/system_error_text.h"

namespace fnrt::rpc {
namespace {

// A queue that grew beyond this while a peer was slow gives its memory back
// once it has been sent; smaller ones keep their capacity for the next time.
constexpr std::size_t kKeptQueueCapacity = 64 * 1024;

// Waits for `events` on `fd`, up to `limit` (forever when negative); true
// when one came. ppoll takes the limit to the nanosecond, where a socket's
// receive timeout would be rounded up to the clock's tick.
bool WaitFor(int fd, short events, std::chrono::microseconds limit) {
  pollfd p{fd, events, 0};
  timespec wait_for{};
  timespec* bound = nullptr;
  if (limit.count() >= 0) {
    wait_for.tv_sec = static_cast<time_t>(limit.count() / 1'000'000);
    wait_for.tv_nsec = static_cast<long>(limit.count() % 1'000'000) * 1000;
    bound = &wait_for;
  }
  for (;;) {
    const int n = ::ppoll(&p, 1, bound, nullptr);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the read or write meet the error
  }
}

}  // namespace

SocketConnection::SocketConnection(int fd) : fd_(fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  if (flags & O_NONBLOCK) {
    file_flags_ = flags;
  } else if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0) {
    file_flags_ = flags | O_NONBLOCK;
  }
}

SocketConnection::~SocketConnection() { ::close(fd_); }

Error SocketConnection::ReceiveArrived(std::span<std::uint8_t> into, std::size_t& got) {
  got = 0;
  if (into.empty()) return Error();
  for (;;) {
    const ssize_t n = ::recv(fd_, into.data(), into.size(), MSG_DONTWAIT);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return Error();
    }
    if (n == 0) return base::EndOfStream();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Error();
    return base::SystemError("read", errno);
  }
}

Error SocketConnection::Receive(std::span<std::uint8_t> into, std::size_t& got) {
  for (;;) {
    if (Error error = ReceiveArrived(into, got); error || got > 0 || into.empty()) return error;
    (void)WaitFor(fd_, POLLIN, std::chrono::microseconds(-1));
  }
}

Error SocketConnection::ReceiveWithin(std::span<std::uint8_t> into, std::chrono::microseconds limit,
                                      std::size_t& got) {
  got = 0;
  if (into.empty()) return Error();
  if (limit.count() <= 0) return ReceiveArrived(into, got);  // nothing to wait for
  if (receive_limit_ != limit && (receive_limit_.count() < 0 || !LimitReceiveWait(limit))) {
    // No time limit on the socket's reads: the wait and the read apart.
    receive_limit_ = std::chrono::microseconds(-1);
    if (!WaitReadable(limit)) return Error();
    return ReceiveArrived(into, got);
  }
  const ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
  if (n > 0) {
    got = static_cast<std::size_t>(n);
    return Error();
  }
  if (n == 0) return base::EndOfStream();
  // Out of time, or a signal came (a read with a time limit is not
  // restarted after one): the linger is over either way.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Error();
  return base::SystemError("read", errno);
}

bool SocketConnection::LimitReceiveWait(std::chrono::microseconds limit) {
  if (file_flags_ < 0) return false;
  timeval bound{};
  bound.tv_sec = static_cast<time_t>(limit.count() / 1'000'000);
  bound.tv_usec = static_cast<suseconds_t>(limit.count() % 1'000'000);
  // The limit first: a blocking socket without one could hold its reader.
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0) return false;
  if ((file_flags_ & O_NONBLOCK) && ::fcntl(fd_, F_SETFL, file_flags_ & ~O_NONBLOCK) != 0) return false;
  file_flags_ &= ~O_NONBLOCK;
  receive_limit_ = limit;
  return true;
}

bool SocketConnection::WaitReadable(std::chrono::microseconds limit) const {
  return WaitFor(fd_, POLLIN | POLLRDHUP, limit);
}

std::size_t SocketConnection::SendSome(std::span<const Part> parts) {
  std::size_t total = 0;
  for (const Part& part : parts) total += part.size();
  std::size_t sent = 0;
  while (sent < total) {
    // One system call for all parts: a reply's header and a large body
    // leave together, and the body is not copied to join the header.
    iovec vectors[kMaxParts];
    int count = 0;
    std::size_t skip = sent;
    for (const Part& part : parts) {
      if (skip >= part.size()) {
        skip -= part.size();
        continue;
      }
      vectors[count++] = {const_cast<std::uint8_t*>(part.data() + skip), part.size() - skip};
      skip = 0;
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(count);
    const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) write_error_ = base::SystemError("write", errno);
    break;
  }
  return sent;
}

Error SocketConnection::Send(std::initializer_list<Part> parts) {
  base::MutexLock lock(out_mu_);
  if (write_error_) return write_error_;
  std::size_t skip = 0;
  if (queue_head_ == queue_.size()) {  // else keep the order: behind what waits already
    skip = SendSome(std::span<const Part>(parts.begin(), parts.size()));
    if (write_error_) return write_error_;
  }
  for (const Part& part : parts) {  // what the socket did not take, in order
    if (skip >= part.size()) {
      skip -= part.size();
      continue;
    }
    queue_.insert(queue_.end(), part.begin() + static_cast<std::ptrdiff_t>(skip), part.end());
    skip = 0;
  }
  queued_.store(queue_.size() - queue_head_, std::memory_order_relaxed);
  return Error();
}

bool SocketConnection::SendQueued() {
  base::MutexLock lock(out_mu_);
  if (!write_error_ && queue_head_ < queue_.size()) {
    const Part rest = std::span<const std::uint8_t>(queue_).subspan(queue_head_);
    queue_head_ += SendSome(std::span<const Part>(&rest, 1));
  }
  DropSentQueue();
  return write_error_ || queue_head_ == queue_.size();
}

void SocketConnection::DropSentQueue() {
  if (queue_head_ == queue_.size() || write_error_) {
    if (queue_.capacity() > kKeptQueueCapacity) {
      std::vector<std::uint8_t>().swap(queue_);
    } else {
      queue_.clear();
    }
    queue_head_ = 0;
  } else if (queue_head_ >= queue_.size() / 2) {  // drop the sent front now and then
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(queue_head_));
    queue_head_ = 0;
  }
  queued_.store(queue_.size() - queue_head_, std::memory_order_relaxed);
}

void SocketConnection::SendQueuedWaiting() {
  while (!SendQueued() && !closed()) (void)WaitFor(fd_, POLLOUT, std::chrono::microseconds(-1));
}

Error SocketConnection::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return Error();
  if (::shutdown(fd_, SHUT_RDWR) != 0) return base::SystemError("close", errno);
  return Error();
}

Error SocketConnection::write_error() const {
  base::MutexLock lock(out_mu_);
  return write_error_;
}

}  // namespace fnrt::rpc
