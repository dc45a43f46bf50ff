#pragma once

// A growable byte buffer that appends the stream's primitives (wire.h). It
// never grows past kWriteBufferLimit: an append that would go beyond marks
// the buffer overflowed and is dropped, so a value too big for one message is
// refused without first being copied whole.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fnrt/valuestream/wire.h"

namespace fnrt::valuestream {

// Room kept free in front of a message body for its count.
inline constexpr std::size_t kCountRoom = kMaxUnsignedLength;
// The most any write buffer holds: the count's room and the longest body.
inline constexpr std::size_t kWriteBufferLimit = kCountRoom + static_cast<std::size_t>(kMaxMessageBody);

class WriteBuffer {
 public:
  std::size_t size() const { return bytes_.size(); }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  bool overflowed() const { return overflowed_; }
  void MarkOverflowed() { overflowed_ = true; }

  // Empties the buffer down to `room` zero bytes, keeping its capacity.
  void Reset(std::size_t room) {
    bytes_.resize(room);
    overflowed_ = false;
  }

  // Gives back the storage of a buffer that grew past `keep` bytes.
  void Trim(std::size_t keep) {
    if (bytes_.capacity() > keep) {
      std::vector<std::uint8_t>().swap(bytes_);
      bytes_.reserve(keep);
    }
  }

  void Append(const std::uint8_t* data, std::size_t n) {
    if (overflowed_) return;
    if (n > kWriteBufferLimit - bytes_.size()) {
      overflowed_ = true;
      return;
    }
    if (bytes_.size() + n > bytes_.capacity()) Grow(bytes_.size() + n);
    // Most appends are one byte (field deltas, small integers, ends of
    // records); within the capacity push_back is a store, insert a call.
    if (n == 1) {
      bytes_.push_back(*data);
    } else {
      bytes_.insert(bytes_.end(), data, data + n);
    }
  }
  void AppendByte(std::uint8_t b) { Append(&b, 1); }

  void AppendUnsigned(std::uint64_t u) {
    std::uint8_t encoded[kMaxUnsignedLength];
    Append(encoded, EncodeUnsigned(u, encoded));
  }
  void AppendSigned(std::int64_t i) { AppendUnsigned(SignedToWire(i)); }
  void AppendFloat(double value) { AppendUnsigned(FloatToWire(value)); }

  // A byte count, then the bytes.
  void AppendCounted(const std::uint8_t* data, std::size_t n) {
    AppendUnsigned(n);
    Append(data, n);
  }
  void AppendCounted(std::string_view text) {
    AppendCounted(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
  // Another buffer's bytes with their count; its overflow carries over.
  void AppendCounted(const WriteBuffer& other) {
    if (other.overflowed_) overflowed_ = true;
    AppendCounted(other.data(), other.size());
  }

 private:
  void Grow(std::size_t need) {
    std::size_t capacity = bytes_.capacity() * 2;
    if (capacity > kWriteBufferLimit) capacity = kWriteBufferLimit;
    if (capacity < need) capacity = need;
    if (capacity < 64) capacity = 64;
    bytes_.reserve(capacity);
  }

  std::vector<std::uint8_t> bytes_;
  bool overflowed_ = false;
};

}  // namespace fnrt::valuestream
