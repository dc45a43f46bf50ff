#include "fnrt/valuestream/internal/message_reader.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>

namespace fnrt::valuestream {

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
  view_ = nullptr;
  data_ = nullptr;
}

void MessageReader::ReleaseIdleStorage() {
  EndMessage();
  if (phase_ == Phase::kBody && have_ > 0) {
    // The body arriving keeps what of it has arrived; a block grown by an
    // earlier, larger message is cut back to that.
    if (storage_->capacity() > have_) storage_->Grow(have_);
    return;
  }
  DropStorage();
}

namespace {

// Reads from `source` into `into`: only what has arrived when
// `arrived_only`. An end of the stream (EndOfStream, or nothing read from a
// waiting source) sets `ended`.
Error ReadSome(ByteSource& source, std::span<std::uint8_t> into, bool arrived_only, std::size_t& got,
               bool& ended) {
  got = 0;
  ended = false;
  Error error = arrived_only ? source.ReadArrived(into, got) : source.Read(into, got);
  if (error && !error.Is(base::ErrorCode::kEndOfStream)) return error;
  if (error || (got == 0 && !arrived_only)) ended = true;
  got = std::min(got, into.size());
  return Error();
}

}  // namespace

Error MessageReader::Fail(Error error) {
  phase_ = Phase::kIdle;
  size_ = pos_ = 0;
  return error;
}

Error MessageReader::Frame(ByteSource& source, bool arrived_only, bool* whole) {
  if (whole != nullptr) *whole = false;
  if (phase_ == Phase::kIdle) {
    size_ = pos_ = 0;
    // A value read from the last message may still hold its bytes (a call
    // running on elsewhere): that block is left to it and a fresh one taken.
    if (storage_ != nullptr && !storage_->HeldOnlyOnce()) DropStorage();
    phase_ = Phase::kHead;
    head_have_ = 0;
    head_wanted_ = 1;
  }
  Error error;
  if (phase_ == Phase::kHead) {
    if (!ReadHead(source, arrived_only, error)) return error;
    if (error) return Fail(std::move(error));
    std::uint64_t count = head_[0];
    if (const int n = ValueBytesAfter(head_[0]); n > 0) count = LoadBigEndian(head_ + 1, n);
    if (count > kMaxMessageBody) return Fail(PlainError("invalid message length"));
    phase_ = Phase::kBody;
    count_ = static_cast<std::size_t>(count);
    have_ = 0;
  }
  if (!ReadBody(source, arrived_only, error)) return error;
  if (error) return Fail(std::move(error));
  phase_ = Phase::kIdle;
  view_ = storage_;
  data_ = storage_ != nullptr ? storage_->data() : nullptr;
  size_ = count_;
  pos_ = 0;
  bodies_read_ += count_;
  if (whole != nullptr) *whole = true;
  return Error();
}

bool MessageReader::ReadHead(ByteSource& source, bool arrived_only, Error& error) {
  while (head_have_ < head_wanted_) {
    std::size_t got = 0;
    bool ended = false;
    // One byte at a time: the count's length is known only after its first.
    if ((error = ReadSome(source, std::span(head_ + head_have_, 1), arrived_only, got, ended))) return true;
    if (ended) {
      error = head_have_ == 0 ? EndOfStream() : UnexpectedEndOfStream();
      return true;
    }
    if (got == 0) return false;
    if (++head_have_ == 1) {
      const int n = ValueBytesAfter(head_[0]);
      if (n > 8) {
        error = FormatError("encoded unsigned integer out of range");
        return true;
      }
      head_wanted_ = 1 + static_cast<std::size_t>(n);
    }
  }
  return true;
}

bool MessageReader::ReadBody(ByteSource& source, bool arrived_only, Error& error) {
  if (count_ == 0) return true;
  if (storage_ == nullptr) storage_ = new MessageStorage();
  // The first part is read in one go; small storage grows by doubling at least.
  if (const std::size_t first = std::min(count_, kFirstReadChunk); storage_->capacity() < first) {
    storage_->Grow(std::min(kFirstReadChunk, std::max(first, 2 * storage_->capacity())));
  }
  while (have_ < count_) {
    if (storage_->capacity() == have_) {
      // Grow only past what has arrived: at most double, never beyond the count.
      storage_->Grow(std::min(count_, 2 * have_));
    }
    const std::size_t want = std::min(count_, storage_->capacity()) - have_;
    std::size_t got = 0;
    bool ended = false;
    if ((error = ReadSome(source, std::span(storage_->data() + have_, want), arrived_only, got, ended))) {
      return true;
    }
    if (ended) {
      error = UnexpectedEndOfStream();
      return true;
    }
    if (got == 0) return false;
    have_ += got;
  }
  return true;
}

Error MessageReader::UnsignedError(UnsignedRead read, ShortRead short_read, int announced) const {
  if (read == UnsignedRead::kNoByte) return EndOfStream();
  if (read == UnsignedRead::kOutOfRange) return FormatError("encoded unsigned integer out of range");
  if (short_read == ShortRead::kUnexpectedEnd) return UnexpectedEndOfStream();
  return FormatError("invalid uint data length " + std::to_string(announced) + ": exceeds input size " +
                     std::to_string(remaining()));
}

}  // namespace fnrt::valuestream
