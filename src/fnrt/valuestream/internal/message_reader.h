#pragma once

// The framing half of the stream reader: reads count-prefixed messages from a
// ByteSource into one reusable buffer and hands out the integers and byte runs
// inside the current message. Nothing here knows about types.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fnrt/base/shared_bytes.h"
#include "fnrt/valuestream/stream_io.h"
#include "fnrt/valuestream/type_ids.h"
#include "fnrt/valuestream/wire.h"

namespace fnrt::valuestream {

// The storage grows only as bytes actually arrive: a peer that announces a
// huge count and sends little must not make us reserve the announced size.
// Bodies up to this size are read in one go; larger ones grow the storage
// geometrically (by realloc, which moves a mapped block's pages rather than
// copying them). The storage is kept for the next message, so that steady
// large messages cost no fresh block and no page faults each; it is given
// back by ReleaseIdleStorage (a connection that goes idle) and when the
// reader ends.
inline constexpr std::size_t kFirstReadChunk = 64 * 1024;

// The block a message is read into. Byte fields decoded as base::SharedBytes
// hold it; the reader writes the next message into it only when no one else
// does, and takes a fresh block otherwise.
class MessageStorage final : public base::BytesKeeper {
 public:
  std::uint8_t* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }
  // Grows to `capacity` bytes, keeping the contents; throws std::bad_alloc
  // when memory is short.
  void Grow(std::size_t capacity);

 private:
  ~MessageStorage() override;
  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
};

class MessageReader {
 public:
  MessageReader() = default;
  ~MessageReader();
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  // Reads the next message from `source`, replacing whatever is left of the
  // current one (or finishes the one GatherMessage began). EndOfStream() when
  // no byte of the count is available;
  // UnexpectedEndOfStream() when the source ends inside the count or the
  // body; "invalid message length" for a count above kMaxMessageBody (the
  // count is then consumed, the body is not: nothing of it is read or
  // reserved); other source errors unchanged. A count of 0 gives an empty
  // message. After an error the current message is empty.
  Error ReadMessage(ByteSource& source) { return Frame(source, /*arrived_only=*/false, nullptr); }
  // The same with only the bytes that have arrived (ByteSource::ReadArrived):
  // `whole` is set once the message is complete, and left false when the
  // source ran dry first; what was read is kept, and the next call, or
  // ReadMessage, goes on from there. The errors are ReadMessage's, met at the
  // same byte. The storage grows with what arrives, not with the count.
  Error GatherMessage(ByteSource& source, bool& whole) {
    return Frame(source, /*arrived_only=*/true, &whole);
  }
  // True between a GatherMessage that ran dry and the one that completes.
  bool gathering() const { return phase_ != Phase::kIdle; }
  // True once a byte of a message being gathered has been read, until it is
  // whole.
  bool part_gathered() const { return phase_ == Phase::kBody || (phase_ == Phase::kHead && head_have_ > 0); }

  // Forgets the unread rest of the current message.
  void DropRest() { pos_ = size_; }
  std::size_t remaining() const { return size_ - pos_; }
  // Bytes of message bodies read so far, counts not included.
  std::uint64_t bodies_read() const { return bodies_read_; }

  // What keeps the current message's bytes alive: a span from Take stays
  // valid for as long as a hold on it lasts. Null before the first message.
  const base::BytesKeeper* keeper() const { return view_; }
  // The storage the current message was read into, null when it was empty
  // or is a replayed one (Replay).
  MessageStorage* storage() const { return view_ == storage_ ? storage_ : nullptr; }
  // Forgets the current message and gives back the storage (or leaves it to
  // those who still hold it). A message partly arrived keeps what of its body
  // has arrived and no more; one of which no body byte has arrived keeps
  // nothing. For a connection with nothing more to read for now.
  void ReleaseIdleStorage();

  // Makes `size` bytes at `data`, kept alive by `keeper` for as long as they
  // are read, the current message (read from the start), without counting
  // them as received again and without disturbing a message being gathered.
  // For reading a value again from messages kept since the first reading.
  void Replay(const base::BytesKeeper* keeper, const std::uint8_t* data, std::size_t size) {
    view_ = keeper;
    data_ = data;
    size_ = size;
    pos_ = 0;
  }
  // Forgets the current message, replayed or not.
  void EndMessage() {
    view_ = storage_;
    data_ = nullptr;
    size_ = pos_ = 0;
  }
  // The read position in the current message.
  std::size_t position() const { return pos_; }
  // The current message's bytes.
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

  // An unsigned integer of the value encoding: EndOfStream() when no byte
  // remains; "encoded unsigned integer out of range" for a length byte above 8;
  // "invalid uint data length %d: exceeds input size %d" when it runs past the
  // end of the message.
  Error ReadUint(std::uint64_t& value) { return ReadUnsigned(value, ShortRead::kLengthError); }
  // A signed integer (zig-zag over ReadUint), with ReadUint's errors.
  Error ReadInt(std::int64_t& value) {
    std::uint64_t u = 0;
    if (Error error = ReadUnsigned(u, ShortRead::kLengthError)) return error;
    value = SignedFromWire(u);
    return Error();
  }
  // The TypeId that begins a message body (or an interface's type sequence):
  // the low 32 bits of a signed integer. A TypeId cut short by the end of the
  // message is UnexpectedEndOfStream() rather than a length error.
  Error ReadTypeId(TypeId& id) {
    std::uint64_t u = 0;
    if (Error error = ReadUnsigned(u, ShortRead::kUnexpectedEnd)) return error;
    id = TypeIdFromWire(u);
    return Error();
  }

  // A byte count for strings, byte lists, names and self-encoded data: an
  // unsigned integer (with ReadUint's errors) that is accepted when, read as a
  // signed 64-bit number, it is not negative, not above remaining() and below
  // 2^30 (CountFits). `accepted` tells the caller whether to raise its own
  // error text.
  Error ReadCount(std::size_t& count, bool& accepted) {
    std::uint64_t u = 0;
    if (Error error = ReadUint(u)) return error;
    accepted = CountFits(u, remaining());
    count = accepted ? static_cast<std::size_t>(u) : 0;
    return Error();
  }

  // The next n bytes of the message; n must not exceed remaining(). The span
  // is valid until the next ReadMessage, or while a hold on keeper() lasts.
  std::span<const std::uint8_t> Take(std::size_t n) {
    std::span<const std::uint8_t> bytes(data_ + pos_, n);
    pos_ += n;
    return bytes;
  }

 private:
  enum class ShortRead { kLengthError, kUnexpectedEnd };
  // Inline: the integer readers run for every field of every value, and a
  // call would pass each result and the error through memory.
  Error ReadUnsigned(std::uint64_t& value, ShortRead short_read) {
    const std::uint8_t* p = data_ + pos_;
    const UnsignedRead read = GetUnsigned(p, data_ + size_, value);
    pos_ = static_cast<std::size_t>(p - data_);
    if (read == UnsignedRead::kOk) return Error();
    // After a truncated integer p stands just past its length byte.
    return UnsignedError(read, short_read, read == UnsignedRead::kTruncated ? ValueBytesAfter(p[-1]) : 0);
  }
  // The error of a read that did not find an integer, out of line so that
  // the common path builds no text.
  [[gnu::noinline]] Error UnsignedError(UnsignedRead read, ShortRead short_read, int announced) const;
  // The framing of one message, resumable where the source ran dry when
  // `arrived_only`.
  Error Frame(ByteSource& source, bool arrived_only, bool* whole);
  // Fills head_ up to head_wanted_ bytes; false when the source ran dry.
  bool ReadHead(ByteSource& source, bool arrived_only, Error& error);
  bool ReadBody(ByteSource& source, bool arrived_only, Error& error);
  Error Fail(Error error);
  // Lets go of the storage (it is freed once no one else holds it).
  void DropStorage();

  MessageStorage* storage_ = nullptr;  // one hold is the reader's; null until a body is read
  // The current message: in storage_ once framed there, or replayed from
  // elsewhere while the next message is gathered into storage_.
  const base::BytesKeeper* view_ = nullptr;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;  // length of the current message
  std::size_t pos_ = 0;   // read position in it
  std::uint64_t bodies_read_ = 0;

  // A message being framed across reads.
  enum class Phase { kIdle, kHead, kBody };
  Phase phase_ = Phase::kIdle;
  std::uint8_t head_[kMaxUnsignedLength] = {};
  std::size_t head_have_ = 0;
  std::size_t head_wanted_ = 0;
  std::size_t count_ = 0;  // kBody: the body's length
  std::size_t have_ = 0;   // kBody: bytes of it read
};

}  // namespace fnrt::valuestream
