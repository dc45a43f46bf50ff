#pragma once

// One connected stream socket, shared by everything that reads from it,
// writes to it or closes it: the thread serving the connection and the calls
// still running on it.
//
// Every read and every send is made without waiting (MSG_DONTWAIT), but for
// the one read of ReceiveWithin: the thread that lingers between messages
// waits for the peer's next bytes in that read itself, one system call where
// a wait for readability and a read would be two. For it the socket, taken
// non-blocking, is made blocking with a receive time limit the first time a
// thread lingers on it. That is a change in how the socket waits, not in what
// it carries: a read that runs out of time ends the linger and never the
// connection, and a peer that stops reading still makes no send wait.
//
// Closing shuts the socket down in both directions, which ends every wait
// on it and makes every later read see the end of the stream and every later
// send fail. The descriptor itself is released only when the last holder
// lets go, so its number cannot be reused by another connection while a late
// reply may still be sent on it.
//
// Sends never block: what the socket does not take at once is queued, in the
// order the sends were made, and sent by SendQueued when the socket is
// writable again (the serving thread stops reading calls while the queue is
// long). The first failed send sticks: every later send fails at once with
// the same error value and sends nothing.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include "fnrt/base/error.h"
#include "fnrt/base/mutex.h"

namespace fnrt::rpc {

using base::Error;

class SocketConnection {
 public:
  // Takes ownership of `fd`, a connected stream socket, and makes it
  // non-blocking (until the first ReceiveWithin).
  explicit SocketConnection(int fd);
  ~SocketConnection();  // closes the descriptor
  SocketConnection(const SocketConnection&) = delete;
  SocketConnection& operator=(const SocketConnection&) = delete;

  // Reads at most into.size() bytes of those that have arrived: got == 0 when
  // none have; EndOfStream() once the peer has finished sending or the
  // connection is closed. Only one thread reads at a time.
  Error ReceiveArrived(std::span<std::uint8_t> into, std::size_t& got);
  // The same, waiting until some bytes have arrived.
  Error Receive(std::span<std::uint8_t> into, std::size_t& got);
  // The same, waiting at least `limit` for bytes, in one read: got == 0 when
  // none came in time (or a signal cut the wait short). The kernel counts the
  // limit in clock ticks and never ends the wait early, so it may last a
  // few ticks longer. The limit is the socket's from the first call on (a
  // call with another limit sets it again). Only between messages: a
  // message half-way is waited for with WaitReadable, never in a read.
  Error ReceiveWithin(std::span<std::uint8_t> into, std::chrono::microseconds limit, std::size_t& got);

  // Waits up to `limit` for bytes to read (or the end, or an error); true
  // when there is something to read.
  bool WaitReadable(std::chrono::microseconds limit) const;

  // Sends all of `parts`, one after the other in one gathered write, or
  // queues what the socket does not take now; the sticky write error once a
  // send has failed.
  using Part = std::span<const std::uint8_t>;
  static constexpr std::size_t kMaxParts = 4;
  Error Send(std::initializer_list<Part> parts) FN_EXCLUDES(out_mu_);
  Error Send(Part bytes) { return Send({bytes}); }

  // Sends what is queued, as far as the socket takes it; true when nothing
  // is left queued (or sending has failed).
  bool SendQueued() FN_EXCLUDES(out_mu_);
  // Waits, sending, until the queue is empty, sending fails or the
  // connection is closed. For a thread that has nothing else to do.
  void SendQueuedWaiting();

  // The first call shuts the socket down and returns the result; later calls
  // do nothing and succeed. Safe from any thread.
  Error Close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // The sticky write error, null while sending works.
  Error write_error() const FN_EXCLUDES(out_mu_);
  // Bytes accepted by Send and not yet taken by the socket.
  std::size_t queued_bytes() const { return queued_.load(std::memory_order_relaxed); }

  int fd() const { return fd_; }

 private:
  // Sends from `parts` (at most kMaxParts), in order, until done, EAGAIN or
  // an error; returns how many bytes were taken, or sets write_error_.
  // Needs out_mu_.
  std::size_t SendSome(std::span<const Part> parts) FN_REQUIRES(out_mu_);
  void DropSentQueue() FN_REQUIRES(out_mu_);
  // Gives the socket the receive time limit `limit` and makes it blocking;
  // false when it cannot be (it is then left non-blocking).
  bool LimitReceiveWait(std::chrono::microseconds limit);

  const int fd_;
  int file_flags_ = -1;  // as last set, -1 when unknown
  // The reader's alone: the receive time limit set, zero before the first
  // ReceiveWithin, negative when the socket refused one.
  std::chrono::microseconds receive_limit_{0};
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> queued_{0};  // queue_.size() - queue_head_, for a look without the lock

  mutable base::Mutex out_mu_;  // guards the three below; never held while waiting
  Error write_error_ FN_GUARDED_BY(out_mu_);
  std::vector<std::uint8_t> queue_ FN_GUARDED_BY(out_mu_);  // unsent bytes from queue_head_ on
  std::size_t queue_head_ FN_GUARDED_BY(out_mu_) = 0;
};

}  // namespace fnrt::rpc
