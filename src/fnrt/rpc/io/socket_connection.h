#pragma once

// One connected stream socket, shared by everything that reads from it, writes
// to it or closes it: the serving of the connection, the calls still running
// on it, and the output poller while replies wait to be sent.
//
// Closing shuts the socket down in both directions, which wakes a read that is
// waiting on it and makes every later read see the end of the stream and
// every later send fail. The descriptor itself is released only when the last
// holder lets go, so its number cannot be reused by another connection while
// a late reply may still be sent on it.
//
// Sends never block. What the socket does not take at once is queued, in the
// order the sends were made, and the output poller sends it when the socket
// becomes writable; the sender carries on. The first failed send sticks: every
// later send fails at once with the same error value and sends nothing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "fnrt/base/error.h"

namespace fnrt::rpc {

using base::Error;

class OutputPoller;

class SocketConnection : public std::enable_shared_from_this<SocketConnection> {
 public:
  // Takes ownership of `fd`, a connected stream socket, and puts it in
  // blocking mode, so that Receive waits in the read itself; sends never wait
  // whatever the mode. `poller` must outlive the connection.
  static std::shared_ptr<SocketConnection> Adopt(int fd, OutputPoller& poller);
  ~SocketConnection();  // closes the descriptor
  SocketConnection(const SocketConnection&) = delete;
  SocketConnection& operator=(const SocketConnection&) = delete;

  // Reads at least one and at most into.size() bytes, waiting until some are
  // ready; EndOfStream() with got == 0 once the peer has finished sending or
  // the connection is closed. Only one thread reads at a time.
  Error Receive(std::span<std::uint8_t> into, std::size_t& got);

  // How long ReceiveReady waits for bytes when asked to wait briefly: a
  // worker that has just replied waits this long for the peer's next call
  // before it parks the connection. It is the socket's receive timeout, which
  // the system rounds up to its clock's tick (about 8 ms on a 250 Hz clock):
  // one blocking read is the cheapest wait, where a precise one (a failed
  // read, ppoll, the read again) costs a fifth more CPU per call when calls
  // come in turn. Workers waiting so are about the connections that had a
  // call in that time.
  static constexpr long kBriefWaitMicroseconds = 1000;

  // Like Receive, but without waiting for bytes (or waiting at most
  // kBriefWaitMicroseconds when `wait_briefly`): when none are ready, null
  // with got == 0 and `would_block` set.
  Error ReceiveReady(std::span<std::uint8_t> into, std::size_t& got, bool wait_briefly, bool& would_block);

  // Sends all of `bytes` or queues what the socket does not take now; the
  // sticky write error once a send has failed.
  Error Send(std::span<const std::uint8_t> bytes) { return Send({bytes}); }
  // The same for up to kMaxParts parts, one after the other, in one
  // gathered write.
  using Part = std::span<const std::uint8_t>;
  static constexpr std::size_t kMaxParts = 4;
  Error Send(std::initializer_list<Part> parts);

  // The first call shuts the socket down and returns the result; later calls
  // do nothing and succeed. Safe from any thread.
  Error Close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // The sticky write error, null while sending works.
  Error write_error() const;
  // Bytes accepted by Send and not yet taken by the socket.
  std::size_t queued_bytes() const;

  // For the output poller, when the socket is writable: sends queued bytes,
  // then has the poller watch again while some remain, or forget it.
  void SendQueued();

  int fd() const { return fd_; }

 private:
  SocketConnection(int fd, OutputPoller& poller);
  // Sends from `parts` (at most kMaxParts), in order, until done, EAGAIN or
  // an error; returns how many bytes were taken, or sets write_error_.
  // Needs out_mu_.
  std::size_t SendSome(std::span<const Part> parts);
  std::size_t SendSome(std::span<const std::uint8_t> bytes) {
    return SendSome(std::span<const Part>(&bytes, 1));
  }
  // Waits, in the sender, until the queue is empty or sending fails: the
  // fallback when the poller cannot watch this socket. Needs out_mu_.
  void SendQueuedBlocking();

  const int fd_;
  OutputPoller& poller_;
  std::atomic<bool> closed_{false};

  mutable std::mutex out_mu_;  // guards the three below; never held while waiting
  Error write_error_;
  std::vector<std::uint8_t> queue_;  // unsent bytes from queue_head_ on
  std::size_t queue_head_ = 0;
};

}  // namespace fnrt::rpc
