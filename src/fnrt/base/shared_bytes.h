#pragma once

// SharedBytes: an immutable run of bytes whose storage is shared, not copied.
// A received message's byte field can then be read by the call that
// receives it straight from the storage the message was read into: the
// storage stays alive as long as some SharedBytes refers to it.
//
// Copies share the same bytes. Built from a std::vector or a list of bytes,
// a SharedBytes owns a copy of its own (one allocation), which is how a
// sender fills one.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace fnrt::base {

// What keeps shared bytes alive: counted holds, the last of which deletes it.
// It starts with one hold, its creator's.
class BytesKeeper {
 public:
  BytesKeeper() = default;
  BytesKeeper(const BytesKeeper&) = delete;
  BytesKeeper& operator=(const BytesKeeper&) = delete;

  void Hold() const noexcept { holds_.fetch_add(1, std::memory_order_relaxed); }
  void Release() const noexcept {
    if (holds_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // True when the one asking holds the only hold: every other holder is done
  // reading the bytes (and that reading happened before this returns), so the
  // storage may be written again.
  bool HeldOnlyOnce() const noexcept { return holds_.load(std::memory_order_acquire) == 1; }

 protected:
  virtual ~BytesKeeper() = default;

 private:
  mutable std::atomic<long> holds_{1};
};

class SharedBytes {
 public:
  SharedBytes() = default;
  // Owns a copy of `bytes` (implicit, so that a std::vector of bytes or a
  // braced list can be assigned as to the vector it replaces).
  SharedBytes(std::vector<std::uint8_t> bytes);  // NOLINT(google-explicit-constructor)
  SharedBytes(std::initializer_list<std::uint8_t> bytes) : SharedBytes(std::vector<std::uint8_t>(bytes)) {}
  // The `size` bytes at `data`, kept alive by a new hold on `keeper` (which
  // may be null when the bytes outlive this anyway). No bytes hold nothing.
  SharedBytes(const BytesKeeper* keeper, const std::uint8_t* data, std::size_t size) noexcept
      : keeper_(size == 0 ? nullptr : keeper), data_(data), size_(size) {
    if (keeper_ != nullptr) keeper_->Hold();
  }

  SharedBytes(const SharedBytes& other) noexcept : SharedBytes(other.keeper_, other.data_, other.size_) {}
  SharedBytes(SharedBytes&& other) noexcept
      : keeper_(std::exchange(other.keeper_, nullptr)),
        data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  SharedBytes& operator=(SharedBytes other) noexcept {
    swap(other);
    return *this;
  }
  ~SharedBytes() {
    if (keeper_ != nullptr) keeper_->Release();
  }

  void swap(SharedBytes& other) noexcept {
    std::swap(keeper_, other.keeper_);
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }

  // Replaces the bytes with an owned copy of [first, last) or of n times `value`.
  template <class It>
  void assign(It first, It last) {
    *this = SharedBytes(std::vector<std::uint8_t>(first, last));
  }
  void assign(std::size_t n, std::uint8_t value) { *this = SharedBytes(std::vector<std::uint8_t>(n, value)); }
  void clear() noexcept { *this = SharedBytes(); }

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const std::uint8_t* begin() const noexcept { return data_; }
  const std::uint8_t* end() const noexcept { return data_ + size_; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const noexcept { return span(); }  // NOLINT
  std::string_view text() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept;

 private:
  const BytesKeeper* keeper_ = nullptr;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace fnrt::base
