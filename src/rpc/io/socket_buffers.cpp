/*
 * Moves bytes between callers and a socket connection through a fixed buffer each way, so small
 * transfers share socket calls. Written bytes stay here until they no longer fit or Flush() is
 * called.
 */
#include "fnrt/rpc/io/socket_buffers.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace rpc {

SocketReadBuffer::SocketReadBuffer(std::shared_ptr<SocketConnection> connection)
    : connection_(std::move(connection)), buffer_(new std::uint8_t[kConnectionBufferBytes]) {}

Error SocketReadBuffer::Read(std::span<std::uint8_t> into, std::size_t& got) {
  got = 0;
  if (into.empty()) return Error();
  if (begin_ == end_) {
    if (into.size() >= kConnectionBufferBytes) return connection_->Receive(into, got);
    // Reset before receiving, so a failed receive leaves the buffer empty.
    begin_ = end_ = 0;
    std::size_t filled = 0;
    if (Error error = connection_->Receive(std::span(buffer_.get(), kConnectionBufferBytes), filled)) {
      return error;
    }
    end_ = filled;
  }
  // May give less than asked: with 10 bytes buffered, a request for 100 gets 10.
  got = std::min(into.size(), end_ - begin_);
  std::memcpy(into.data(), buffer_.get() + begin_, got);
  begin_ += got;
  return Error();
}

SocketWriteBuffer::SocketWriteBuffer(std::shared_ptr<SocketConnection> connection)
    : connection_(std::move(connection)), buffer_(new std::uint8_t[kConnectionBufferBytes]) {}

Error SocketWriteBuffer::Write(std::span<const std::uint8_t> bytes) {
  if (Error error = connection_->write_error()) return error;
  // With 4000 bytes held, 200 more would pass 4096, so the 4000 are sent first and the 200 are
  // then buffered.
  if (used_ + bytes.size() > kConnectionBufferBytes) {
    if (Error error = Flush()) return error;
    if (bytes.size() >= kConnectionBufferBytes) return connection_->Send(bytes);
  }
  std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return Error();
}

Error SocketWriteBuffer::Flush() {
  if (Error error = connection_->write_error()) return error;
  if (used_ == 0) return Error();
  // Zeroed before sending, so a later flush does not send the same bytes again.
  std::size_t n = std::exchange(used_, 0);
  return connection_->Send(std::span<const std::uint8_t>(buffer_.get(), n));
}

}  // namespace rpc
