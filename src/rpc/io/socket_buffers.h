#pragma once

// The buffered reading and writing of one connection: what the value stream
// decoder reads from and what its encoder writes into.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "fnrt/rpc/io/socket_connection.h"
#include "fnrt/valuestream/stream_io.h"

namespace rpc {

// Bytes held between the socket and the reader or writer, each way.
inline constexpr std::size_t kConnectionBufferBytes = 4096;

// Reads the connection through a buffer, one socket read per refill. A read
// that asks for a whole buffer or more while the buffer is empty goes to the
// socket directly.
class SocketReadBuffer final : public valuestream::ByteSource {
 public:
  explicit SocketReadBuffer(std::shared_ptr<SocketConnection> connection);

  Error Read(std::span<std::uint8_t> into, std::size_t& got) override;

  std::size_t buffered() const { return end_ - begin_; }

 private:
  std::shared_ptr<SocketConnection> connection_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Collects writes and hands them to the connection when the buffer is full or
// flushed; a write of a whole buffer or more goes out directly, after what is
// buffered. Every write is all or nothing. Once a send has failed, every
// write and flush fails at once with that same error and sends nothing.
class SocketWriteBuffer final : public valuestream::ByteSink {
 public:
  explicit SocketWriteBuffer(std::shared_ptr<SocketConnection> connection);

  Error Write(std::span<const std::uint8_t> bytes) override;
  Error Flush();

  std::size_t buffered() const { return used_; }

 private:
  std::shared_ptr<SocketConnection> connection_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
};

}  // namespace rpc
