#include "fnrt/valuestream/internal/message_reader.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>

namespace fnrt::valuestream {
namespace {

// Fills `into` completely from the source. The end of the source before the
// first byte is EndOfStream() only when `end_allowed` (a message boundary);
// anywhere else it is UnexpectedEndOfStream().
Error ReadFully(ByteSource& source, std::span<std::uint8_t> into, bool end_allowed) {
  std::size_t have = 0;
  while (have < into.size()) {
    std::size_t got = 0;
    Error error = source.Read(into.subspan(have), got);
    if (error && !error.Is(base::ErrorCode::kEndOfStream)) return error;
    if (error || got == 0) {
      return (have == 0 && end_allowed) ? EndOfStream() : UnexpectedEndOfStream();
    }
    have += std::min(got, into.size() - have);
  }
  return Error();
}

}  // namespace

void MessageStorage::Grow(std::size_t capacity) {
  void* grown = std::realloc(data_, capacity);
  if (grown == nullptr) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(grown);
  capacity_ = capacity;
}

MessageStorage::~MessageStorage() { std::free(data_); }

MessageReader::~MessageReader() { DropStorage(); }

void MessageReader::DropStorage() {
  if (storage_ != nullptr) storage_->Release();
  storage_ = nullptr;
  data_ = nullptr;
}

void MessageReader::ReleaseLargeStorage() {
  size_ = pos_ = 0;
  if (storage_ != nullptr && storage_->capacity() > kFirstReadChunk) DropStorage();
}

Error MessageReader::ReadMessage(ByteSource& source) {
  size_ = pos_ = 0;
  // A value read from the last message may still hold its bytes (a call
  // running on elsewhere): that block is left to it and a fresh one taken.
  if (storage_ != nullptr && !storage_->HeldOnlyOnce()) DropStorage();
  std::uint8_t head[kMaxUnsignedLength];
  if (Error error = ReadFully(source, std::span(head, 1), /*end_allowed=*/true)) return error;
  std::uint64_t count = head[0];
  if (const int n = ValueBytesAfter(head[0]); n > 0) {
    if (n > 8) return FormatError("encoded unsigned integer out of range");
    if (Error error = ReadFully(source, std::span(head + 1, n), /*end_allowed=*/false)) return error;
    count = LoadBigEndian(head + 1, n);
  }
  if (count > kMaxMessageBody) return PlainError("invalid message length");
  return ReadBody(source, static_cast<std::size_t>(count));
}

Error MessageReader::ReadBody(ByteSource& source, std::size_t count) {
  if (count == 0) {
    size_ = pos_ = 0;
    return Error();
  }
  if (storage_ == nullptr) storage_ = new MessageStorage();
  // The first part is read in one go; small storage grows by doubling at least.
  if (const std::size_t first = std::min(count, kFirstReadChunk); storage_->capacity() < first) {
    storage_->Grow(std::min(kFirstReadChunk, std::max(first, 2 * storage_->capacity())));
  }
  data_ = storage_->data();
  std::size_t have = 0;
  while (have < count) {
    if (storage_->capacity() == have) {
      // Grow only past what has arrived: at most double, never beyond the count.
      storage_->Grow(std::min(count, 2 * have));
      data_ = storage_->data();
    }
    const std::size_t want = std::min(count, storage_->capacity()) - have;
    std::size_t got = 0;
    Error error = source.Read(std::span(storage_->data() + have, want), got);
    if (error && !error.Is(base::ErrorCode::kEndOfStream)) return error;
    if (error || got == 0) return UnexpectedEndOfStream();
    have += std::min(got, want);
  }
  size_ = count;
  pos_ = 0;
  bodies_read_ += count;
  return Error();
}

Error MessageReader::UnsignedError(UnsignedRead read, ShortRead short_read, int announced) const {
  if (read == UnsignedRead::kNoByte) return EndOfStream();
  if (read == UnsignedRead::kOutOfRange) return FormatError("encoded unsigned integer out of range");
  if (short_read == ShortRead::kUnexpectedEnd) return UnexpectedEndOfStream();
  return FormatError("invalid uint data length " + std::to_string(announced) + ": exceeds input size " +
                     std::to_string(remaining()));
}

}  // namespace fnrt::valuestream
