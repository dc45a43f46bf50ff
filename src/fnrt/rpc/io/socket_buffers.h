#pragma once

// The buffered reading and writing of one connection: what the value stream
// decoder reads from and what its encoder writes into.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "fnrt/rpc/io/socket_connection.h"
#include "fnrt/valuestream/stream_io.h"

namespace fnrt::rpc {

// Bytes held between the socket and the reader or writer, each way.
inline constexpr std::size_t kConnectionBufferBytes = 4096;

// The most the read buffer grows to while a message arrives slowly: a
// message up to this size (and so a call of such messages) is gathered
// without a thread waiting on the socket for it.
inline constexpr std::size_t kMaxGatheredCallBytes = 64 * 1024;

// Reads the connection through a buffer, one socket read per refill. A read
// that asks for a whole buffer or more while the buffer is empty goes to the
// socket directly.
//
// Between messages the connection's reader gathers bytes with Gather, which
// never waits (or waits briefly), so that a connection with nothing to read
// can be parked; the bytes gathered are read first, and an end or a failure
// met while gathering is what Read returns once they are used up.
class SocketReadBuffer final : public valuestream::ByteSource {
 public:
  explicit SocketReadBuffer(std::shared_ptr<SocketConnection> connection);

  Error Read(std::span<std::uint8_t> into, std::size_t& got) override;
  // True when the next message is buffered whole, or gathering cannot make
  // it so: its count is broken or it is larger than kMaxGatheredCallBytes
  // (read by waiting on the socket), or the stream has ended or failed.
  bool NextMessageReady() const override;

  std::size_t buffered() const { return end_ - begin_; }
  std::span<const std::uint8_t> unread() const { return {buffer_.get() + begin_, end_ - begin_}; }

  enum class Gathered {
    kBytes,  // some bytes were added
    kNone,   // none are ready on the socket
    kEnd,    // the stream has ended or failed: Read tells how
    kFull,   // kMaxGatheredCallBytes are buffered already
  };
  // One socket read into the space after the unread bytes (moved to the
  // front first; the buffer grows fourfold, up to kMaxGatheredCallBytes, when they
  // fill it), without waiting, or waiting briefly when `wait_briefly`.
  Gathered Gather(bool wait_briefly);
  // Goes back to the first size once nothing is buffered, if it grew.
  void ShrinkWhenEmpty();

 private:
  std::shared_ptr<SocketConnection> connection_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = kConnectionBufferBytes;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  Error ended_;  // met by Gather, returned once the buffer is used up
};

// Collects writes and hands them to the connection when the buffer is full or
// flushed; a write of a whole buffer or more goes out directly, in one
// gathered send with what is buffered. Every write is all or nothing. Once a send has failed, every
// write and flush fails at once with that same error and sends nothing.
class SocketWriteBuffer final : public valuestream::ByteSink {
 public:
  explicit SocketWriteBuffer(std::shared_ptr<SocketConnection> connection);

  Error Write(std::span<const std::uint8_t> bytes) override;
  // A message in parts (a large byte run left where it lies): buffered when
  // it fits, else sent at once with what is buffered in one gathered send.
  Error WriteParts(std::span<const std::uint8_t> head, std::span<const std::uint8_t> middle,
                   std::span<const std::uint8_t> tail) override;
  Error Flush();

  std::size_t buffered() const { return used_; }

 private:
  std::shared_ptr<SocketConnection> connection_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
};

}  // namespace fnrt::rpc
