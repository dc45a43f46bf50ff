#pragma once

// The buffered reading and writing of one connection: what the value stream
// decoder reads from and what its encoder writes into. Each buffer is taken
// when first needed and can be given back while the connection idles.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "fnrt/rpc/internal/socket_connection.h"
#include "fnrt/valuestream/stream_io.h"

namespace fnrt::rpc {

// Bytes held between the socket and the reader or writer, each way.
inline constexpr std::size_t kConnectionBufferBytes = 4096;

// Reads the connection through a buffer, one socket read per refill; a read
// that asks for a whole buffer or more while the buffer is empty goes to the
// socket directly (a large message lands where it is kept).
//
// A socket read that returned less than it asked for has most likely
// emptied the socket: ReadArrived then reports nothing more without asking
// the socket again, until MayHaveArrived says a wait has seen bytes come.
// The serving thread so goes from its last read of a batch straight to
// writing the batch's replies.
//
// Between messages, AwaitBytes waits for the next bytes in the socket's read
// itself (SocketConnection::ReceiveWithin): a peer that calls in turn costs
// that read and the reply's write, and nothing else.
class SocketReadBuffer final : public valuestream::ByteSource {
 public:
  explicit SocketReadBuffer(std::shared_ptr<SocketConnection> connection);

  Error Read(std::span<std::uint8_t> into, std::size_t& got) override;
  Error ReadArrived(std::span<std::uint8_t> into, std::size_t& got) override;

  // With nothing buffered, waits at least `limit` for bytes and buffers
  // them; true when the wait ended with something for the next read: bytes,
  // the end of the stream or a read error (which that read returns). For a
  // reader between messages only.
  bool AwaitBytes(std::chrono::microseconds limit);

  // Bytes may have arrived since the socket was last found empty.
  void MayHaveArrived() { emptied_ = false; }
  bool emptied() const { return emptied_; }

  std::size_t buffered() const { return end_ - begin_; }
  // Gives the buffer back when nothing is buffered.
  void Release();

 private:
  Error Fill(bool wait);

  std::shared_ptr<SocketConnection> connection_;
  std::unique_ptr<std::uint8_t[]> buffer_;  // taken at the first read
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool emptied_ = false;
  Error pending_;  // met by AwaitBytes, returned by the next read
};

// Collects writes and hands them to the connection when the buffer is full or
// flushed; a write of a whole buffer or more goes out directly, in one
// gathered send with what is buffered. Every write is all or nothing. Once a
// send has failed, every write and flush fails at once with that same error
// and sends nothing. A write looks only at this buffer's own sends, without
// the connection's lock; a flush also at the connection's, so a failure met
// by a send from elsewhere shows at the next flush at the latest.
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
  // Gives the buffer back when nothing is buffered.
  void Release();

 private:
  std::uint8_t* buffer();  // taken at the first write
  // Keeps a send's failure for every later write and flush.
  Error Noted(Error sent);

  std::shared_ptr<SocketConnection> connection_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
  Error failed_;  // the first failed send seen, null while sending works
};

}  // namespace fnrt::rpc
