#include "fnrt/rpc/io/socket_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "fnrt/base/system_error_text.h"
#include "fnrt/rpc/io/output_poller.h"

namespace fnrt::rpc {
namespace {

// A queue that grew beyond this while a peer was slow gives its memory back
// once it has been sent; smaller ones keep their capacity for the next time.
constexpr std::size_t kKeptQueueCapacity = 64 * 1024;

}  // namespace

std::shared_ptr<SocketConnection> SocketConnection::Adopt(int fd, OutputPoller& poller) {
  // Receives wait in the kernel: one system call for a read that has to
  // wait, where a non-blocking socket takes three (the failed read, the poll
  // and the read again). Sends pass MSG_DONTWAIT and never wait.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // The bound of a brief wait. A blocking Receive that meets it waits on in
  // poll, as on a socket that stayed non-blocking.
  const timeval brief{0, kBriefWaitMicroseconds};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
  return std::shared_ptr<SocketConnection>(new SocketConnection(fd, poller));
}

SocketConnection::SocketConnection(int fd, OutputPoller& poller) : fd_(fd), poller_(poller) {}

SocketConnection::~SocketConnection() { ::close(fd_); }

Error SocketConnection::Receive(std::span<std::uint8_t> into, std::size_t& got) {
  got = 0;
  if (into.empty()) return Error();
  for (;;) {
    ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return Error();
    }
    if (n == 0) return base::EndOfStream();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::SystemError("read", errno);
    // Still non-blocking (the mode could not be changed): wait here. Close
    // shuts the socket down, which ends this wait, as it ends a blocked read.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return base::SystemError("poll", errno);
  }
}

Error SocketConnection::ReceiveReady(std::span<std::uint8_t> into, std::size_t& got, bool wait_briefly,
                                     bool& would_block) {
  got = 0;
  would_block = false;
  if (into.empty()) return Error();
  const int flags = wait_briefly ? 0 : MSG_DONTWAIT;
  for (;;) {
    ssize_t n = ::recv(fd_, into.data(), into.size(), flags);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return Error();
    }
    if (n == 0) return base::EndOfStream();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      would_block = true;
      return Error();
    }
    return base::SystemError("read", errno);
  }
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
    ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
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
  std::lock_guard lock(out_mu_);
  if (write_error_) return write_error_;
  if (queue_head_ < queue_.size()) {  // keep the order: behind what waits already
    for (const Part& part : parts) queue_.insert(queue_.end(), part.begin(), part.end());
    return Error();
  }
  std::size_t skip = SendSome(std::span<const Part>(parts.begin(), parts.size()));
  if (write_error_) return write_error_;
  queue_.clear();
  for (const Part& part : parts) {  // what the socket did not take, in order
    if (skip >= part.size()) {
      skip -= part.size();
      continue;
    }
    queue_.insert(queue_.end(), part.begin() + static_cast<std::ptrdiff_t>(skip), part.end());
    skip = 0;
  }
  if (queue_.empty()) return Error();
  queue_head_ = 0;
  if (poller_.Watch(shared_from_this())) SendQueuedBlocking();
  return write_error_;
}

void SocketConnection::SendQueued() {
  std::lock_guard lock(out_mu_);
  if (!write_error_) {
    queue_head_ += SendSome(std::span(queue_).subspan(queue_head_));
  }
  if (!write_error_ && queue_head_ < queue_.size()) {
    if (queue_head_ >= queue_.size() / 2) {  // drop the sent front now and then
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(queue_head_));
      queue_head_ = 0;
    }
    if (poller_.Rearm(this)) return;
    SendQueuedBlocking();
  }
  if (queue_.capacity() > kKeptQueueCapacity) {
    std::vector<std::uint8_t>().swap(queue_);
  } else {
    queue_.clear();
  }
  queue_head_ = 0;
  poller_.Forget(this);
}

void SocketConnection::SendQueuedBlocking() {
  while (!write_error_ && queue_head_ < queue_.size()) {
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
      write_error_ = base::SystemError("poll", errno);
      break;
    }
    queue_head_ += SendSome(std::span(queue_).subspan(queue_head_));
  }
  queue_.clear();
  queue_head_ = 0;
}

Error SocketConnection::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return Error();
  if (::shutdown(fd_, SHUT_RDWR) != 0) return base::SystemError("close", errno);
  return Error();
}

Error SocketConnection::write_error() const {
  std::lock_guard lock(out_mu_);
  return write_error_;
}

std::size_t SocketConnection::queued_bytes() const {
  std::lock_guard lock(out_mu_);
  return queue_.size() - queue_head_;
}

}  // namespace fnrt::rpc
