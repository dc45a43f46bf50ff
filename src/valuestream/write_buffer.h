#pragma once

// A growable byte buffer with the stream's integer encodings. It never grows
// past kWriteBufferLimit: an append that would go beyond marks the buffer
// overflowed and is dropped, so a value too big for one message is refused
// without first being copied whole.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace valuestream {

// Room kept free in front of a message body for its count (the longest
// unsigned integer encoding).
inline constexpr std::size_t kCountRoom = 9;
// Every message body this process writes is shorter than this.
inline constexpr std::size_t kMessageBodyLimit = std::size_t{1} << 30;
// The most any write buffer holds: the count's room and the longest body.
inline constexpr std::size_t kWriteBufferLimit = kCountRoom + kMessageBodyLimit - 1;

// Writes u as an unsigned integer of the stream into out; returns its length.
inline std::size_t EncodeUnsigned(std::uint64_t u, std::uint8_t (&out)[kCountRoom]) {
  if (u < 0x80) {
    out[0] = static_cast<std::uint8_t>(u);
    return 1;
  }
  const std::size_t n = 8 - static_cast<std::size_t>(std::countl_zero(u)) / 8;
  out[0] = static_cast<std::uint8_t>(-static_cast<int>(n));  // FF for one byte ... F8 for eight
  for (std::size_t i = 0; i < n; ++i) out[n - i] = static_cast<std::uint8_t>(u >> (8 * i));
  return n + 1;
}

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
    bytes_.insert(bytes_.end(), data, data + n);
  }
  void AppendByte(std::uint8_t b) { Append(&b, 1); }

  void AppendUnsigned(std::uint64_t u) {
    std::uint8_t encoded[kCountRoom];
    Append(encoded, EncodeUnsigned(u, encoded));
  }
  void AppendSigned(std::int64_t i) {
    const auto u = static_cast<std::uint64_t>(i);
    AppendUnsigned(i < 0 ? (~u << 1) | 1 : u << 1);
  }
  // The 64-bit pattern with its bytes reversed, so that the exponent and the
  // high mantissa bits come last and small round values stay short.
  void AppendFloat(double value) { AppendUnsigned(__builtin_bswap64(std::bit_cast<std::uint64_t>(value))); }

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

}  // namespace valuestream
