/*
 * Moves bytes between a connection and the value stream through one buffer each way. On the
 * reading side, Gather appends what the socket has, NextMessageReady judges whether the next
 * message can be read without waiting, and Read drains the buffer before it turns to the socket.
 * On the writing side, small writes collect until Flush or until one does not fit, and the
 * connection's sticky error is checked before anything is accepted. The unread bytes are those
 * from begin_ up to end_. Neither class locks its own state.
 */
#include "fnrt/rpc/io/socket_buffers.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "fnrt/valuestream/wire.h"

namespace fnrt::rpc {

SocketReadBuffer::SocketReadBuffer(std::shared_ptr<SocketConnection> connection)
    : connection_(std::move(connection)), buffer_(new std::uint8_t[kConnectionBufferBytes]) {}

Error SocketReadBuffer::Read(std::span<std::uint8_t> into, std::size_t& got) {
  got = 0;
  if (into.empty()) return Error();
  if (begin_ == end_) {
    // The end or failure kept by Gather is handed out once, after the last buffered byte; a later
    // Read asks the connection again.
    if (ended_) return std::exchange(ended_, Error());
    if (into.size() >= capacity_) return connection_->Receive(into, got);
    begin_ = end_ = 0;
    std::size_t filled = 0;
    if (Error error = connection_->Receive(std::span(buffer_.get(), capacity_), filled)) {
      return error;
    }
    end_ = filled;
  }
  // May give fewer bytes than asked for: a read takes what is buffered and does not refill to
  // complete itself.
  got = std::min(into.size(), end_ - begin_);
  std::memcpy(into.data(), buffer_.get() + begin_, got);
  begin_ += got;
  return Error();
}

// Looks only at the count in front of the next message and consumes nothing. A true result can
// also mean that gathering more would not help, so the reader should go on and meet the error or
// wait on the socket.
bool SocketReadBuffer::NextMessageReady() const {
  if (ended_) return true;
  using valuestream::UnsignedRead;
  const std::uint8_t* const start = buffer_.get() + begin_;
  const std::uint8_t* const end = buffer_.get() + end_;
  const std::uint8_t* p = start;
  std::uint64_t count = 0;
  switch (valuestream::GetUnsigned(p, end, count)) {
    case UnsignedRead::kNoByte:
    case UnsignedRead::kTruncated:
      return false;
    case UnsignedRead::kOutOfRange:
      return true;
    case UnsignedRead::kOk:
      break;
  }
  if (count > valuestream::kMaxMessageBody) return true;
  const auto head = static_cast<std::size_t>(p - start);
  // The count's own bytes take up room too: a body of 65,535 bytes behind a 3-byte count needs
  // 65,538, more than the 65,536 the buffer can reach.
  if (head + count > kMaxGatheredCallBytes) return true;
  return count <= static_cast<std::size_t>(end - p);
}

// Moves or replaces the buffer's contents, so a span taken from unread() before the call must not
// be used after it.
SocketReadBuffer::Gathered SocketReadBuffer::Gather(bool wait_briefly) {
  if (ended_) return Gathered::kEnd;
  if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // With the unread bytes at the front, this means they fill the buffer. It grows from 4,096 to
  // 16,384 and then 65,536 bytes; after that the caller must read before it can gather more.
  if (end_ == capacity_) {
    if (capacity_ >= kMaxGatheredCallBytes) return Gathered::kFull;
    // By four: a call that fills the first buffer is most likely a large
    // one arriving, and each step is another read and another copy.
    const std::size_t grown = std::min(4 * capacity_, kMaxGatheredCallBytes);
    std::unique_ptr<std::uint8_t[]> bigger(new std::uint8_t[grown]);
    std::memcpy(bigger.get(), buffer_.get(), end_);
    buffer_ = std::move(bigger);
    capacity_ = grown;
  }
  std::size_t got = 0;
  bool would_block = false;
  Error error = connection_->ReceiveReady(std::span(buffer_.get() + end_, capacity_ - end_), got,
                                          wait_briefly, would_block);
  if (error) {
    // Kept rather than returned, so that bytes which arrived before the end are still read first.
    ended_ = std::move(error);
    return Gathered::kEnd;
  }
  if (would_block) return Gathered::kNone;
  end_ += got;
  return Gathered::kBytes;
}

void SocketReadBuffer::ShrinkWhenEmpty() {
  if (begin_ != end_ || capacity_ == kConnectionBufferBytes) return;
  buffer_.reset(new std::uint8_t[kConnectionBufferBytes]);
  capacity_ = kConnectionBufferBytes;
  begin_ = end_ = 0;
}

SocketWriteBuffer::SocketWriteBuffer(std::shared_ptr<SocketConnection> connection)
    : connection_(std::move(connection)), buffer_(new std::uint8_t[kConnectionBufferBytes]) {}

Error SocketWriteBuffer::Write(std::span<const std::uint8_t> bytes) {
  // Without this check a small write after a failed send would be buffered and reported as a
  // success.
  if (Error error = connection_->write_error()) return error;
  // With 4,000 bytes buffered, a write of 96 still fits exactly; one of 200 flushes the 4,000
  // first and is then buffered alone.
  if (used_ + bytes.size() > kConnectionBufferBytes) {
    if (bytes.size() >= kConnectionBufferBytes) {
      // What is buffered and the large write leave in one gathered send.
      const std::size_t n = std::exchange(used_, 0);
      return connection_->Send({std::span<const std::uint8_t>(buffer_.get(), n), bytes});
    }
    if (Error error = Flush()) return error;
  }
  std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return Error();
}

Error SocketWriteBuffer::WriteParts(std::span<const std::uint8_t> head, std::span<const std::uint8_t> middle,
                                    std::span<const std::uint8_t> tail) {
  if (Error error = connection_->write_error()) return error;
  const std::size_t total = head.size() + middle.size() + tail.size();
  if (used_ + total <= kConnectionBufferBytes) {
    for (const std::span<const std::uint8_t> part : {head, middle, tail}) {
      // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
      if (part.empty()) continue;
      std::memcpy(buffer_.get() + used_, part.data(), part.size());
      used_ += part.size();
    }
    return Error();
  }
  // What is buffered and the three parts leave in one gathered send.
  const std::size_t n = std::exchange(used_, 0);
  // Together with the buffered bytes this makes four parts, so the connection's kMaxParts must be
  // at least four.
  return connection_->Send({std::span<const std::uint8_t>(buffer_.get(), n), head, middle, tail});
}

Error SocketWriteBuffer::Flush() {
  if (Error error = connection_->write_error()) return error;
  if (used_ == 0) return Error();
  // The buffer counts as empty even if the send fails; Send queues a copy of what the socket does
  // not take, so the space can be reused at once.
  std::size_t n = std::exchange(used_, 0);
  return connection_->Send(std::span<const std::uint8_t>(buffer_.get(), n));
}

}  // namespace fnrt::rpc
