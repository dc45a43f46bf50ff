/*
 * Moves bytes between a socket connection and the value stream code through two independent
 * 4096-byte buffers. On the reading side, refills put bytes at the front of the buffer and reads
 * consume them from begin_ up to end_, going back to the socket only once the two meet. On the
 * writing side, bytes pile up to used_ until a flush or an oversized write sends them. Neither
 * class locks its own fields, so callers must keep uses of one buffer from overlapping.
 */
#include "fnrt/rpc/internal/socket_buffers.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace fnrt::rpc {

SocketReadBuffer::SocketReadBuffer(std::shared_ptr<SocketConnection> connection)
    : connection_(std::move(connection)) {}

// Overwrites the buffer from its start, so callers come here only when begin_ equals end_.
Error SocketReadBuffer::Fill(bool wait) {
  if (!buffer_) buffer_.reset(new std::uint8_t[kConnectionBufferBytes]);
  begin_ = end_ = 0;
  std::size_t got = 0;
  const std::span<std::uint8_t> space(buffer_.get(), kConnectionBufferBytes);
  Error error = wait ? connection_->Receive(space, got) : connection_->ReceiveArrived(space, got);
  end_ = got;
  // A full 4096 bytes leaves the flag false, as more may be waiting; 300 bytes sets it.
  emptied_ = got < space.size();
  return error;
}

bool SocketReadBuffer::AwaitBytes(std::chrono::microseconds limit) {
  if (begin_ != end_ || pending_) return true;
  if (!buffer_) buffer_.reset(new std::uint8_t[kConnectionBufferBytes]);
  begin_ = end_ = 0;
  std::size_t got = 0;
  const std::span<std::uint8_t> space(buffer_.get(), kConnectionBufferBytes);
  if (Error error = connection_->ReceiveWithin(space, limit, got)) {
    // The error is kept with nothing buffered, so the next read reaches its pending_ check and
    // hands it over once.
    pending_ = std::move(error);
    return true;
  }
  end_ = got;
  emptied_ = got < space.size();
  return got > 0;
}

Error SocketReadBuffer::Read(std::span<std::uint8_t> into, std::size_t& got) {
  got = 0;
  if (into.empty()) return Error();
  if (begin_ == end_) {
    if (pending_) return std::exchange(pending_, Error());
    if (into.size() >= kConnectionBufferBytes) return connection_->Receive(into, got);
    if (Error error = Fill(/*wait=*/true)) return error;
  }
  // May return less than asked: with 100 bytes buffered, a request for 300 gets 100 and no refill.
  got = std::min(into.size(), end_ - begin_);
  std::memcpy(into.data(), buffer_.get() + begin_, got);
  begin_ += got;
  return Error();
}

Error SocketReadBuffer::ReadArrived(std::span<std::uint8_t> into, std::size_t& got) {
  got = 0;
  if (into.empty()) return Error();
  if (begin_ == end_) {
    // Looked at before emptied_, which an earlier short read may have left true and which would
    // otherwise hide the error.
    if (pending_) return std::exchange(pending_, Error());
    if (emptied_) return Error();
    if (into.size() >= kConnectionBufferBytes) {
      Error error = connection_->ReceiveArrived(into, got);
      emptied_ = got < into.size();
      return error;
    }
    if (Error error = Fill(/*wait=*/false)) return error;
    // Success with got at 0 means nothing has arrived yet.
    if (begin_ == end_) return Error();
  }
  got = std::min(into.size(), end_ - begin_);
  std::memcpy(into.data(), buffer_.get() + begin_, got);
  begin_ += got;
  return Error();
}

void SocketReadBuffer::Release() {
  if (begin_ != end_) return;
  buffer_.reset();
  begin_ = end_ = 0;
}

SocketWriteBuffer::SocketWriteBuffer(std::shared_ptr<SocketConnection> connection)
    : connection_(std::move(connection)) {}

std::uint8_t* SocketWriteBuffer::buffer() {
  if (!buffer_) buffer_.reset(new std::uint8_t[kConnectionBufferBytes]);
  return buffer_.get();
}

Error SocketWriteBuffer::Write(std::span<const std::uint8_t> bytes) {
  if (failed_) return failed_;
  // With 4000 bytes held, 96 more fit exactly; 200 more would make 4200, so the 4000 are flushed
  // first.
  if (used_ + bytes.size() > kConnectionBufferBytes) {
    if (bytes.size() >= kConnectionBufferBytes) {
      // What is buffered and the large write leave in one gathered send.
      const std::size_t n = std::exchange(used_, 0);
      return Noted(connection_->Send({std::span<const std::uint8_t>(buffer_.get(), n), bytes}));
    }
    if (Error error = Flush()) return error;
  }
  std::memcpy(buffer() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return Error();
}

Error SocketWriteBuffer::WriteParts(std::span<const std::uint8_t> head, std::span<const std::uint8_t> middle,
                                    std::span<const std::uint8_t> tail) {
  if (failed_) return failed_;
  const std::size_t total = head.size() + middle.size() + tail.size();
  if (used_ + total <= kConnectionBufferBytes) {
    for (const std::span<const std::uint8_t> part : {head, middle, tail}) {
      // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
      if (part.empty()) continue;
      std::memcpy(buffer() + used_, part.data(), part.size());
      used_ += part.size();
    }
    return Error();
  }
  // What is buffered and the three parts leave in one gathered send.
  const std::size_t n = std::exchange(used_, 0);
  return Noted(connection_->Send({std::span<const std::uint8_t>(buffer_.get(), n), head, middle, tail}));
}

Error SocketWriteBuffer::Flush() {
  // The connection's own look: a send from elsewhere (queued bytes going
  // out) may have failed since this buffer's last one.
  if (Error error = connection_->write_error()) {
    // Buffered bytes are dropped, since the connection can no longer send them.
    used_ = 0;
    return Noted(std::move(error));
  }
  if (used_ == 0) return Error();
  // Zeroed before the send, so a failed send leaves nothing behind to be sent twice.
  const std::size_t n = std::exchange(used_, 0);
  return Noted(connection_->Send(std::span<const std::uint8_t>(buffer_.get(), n)));
}

Error SocketWriteBuffer::Noted(Error sent) {
  // Only a failure is stored; a later success never clears it.
  if (sent) failed_ = sent;
  return sent;
}

void SocketWriteBuffer::Release() {
  if (used_ == 0) buffer_.reset();
}

}  // namespace fnrt::rpc
