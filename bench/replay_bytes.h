#pragma once

// Byte streams for benchmarks that read and write the value stream without
// a socket: a sink that collects what is written, and a source that replays
// a connection's first bytes once and then one steady call's bytes forever.

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "fnrt/valuestream/stream_io.h"

namespace bench {

// Collects what is written; Clear keeps the storage for the next round.
class CollectSink : public fnrt::valuestream::ByteSink {
 public:
  fnrt::valuestream::Error Write(std::span<const std::uint8_t> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return fnrt::valuestream::Error();
  }
  std::vector<std::uint8_t> Take() { return std::exchange(bytes_, {}); }
  void Clear() { bytes_.clear(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Serves `first` once, then `repeated` over and over; a read never crosses
// from one to the next, as a peer's separate writes would not.
class ReplaySource : public fnrt::valuestream::ByteSource {
 public:
  ReplaySource(std::vector<std::uint8_t> first, std::vector<std::uint8_t> repeated)
      : first_(std::move(first)), repeated_(std::move(repeated)), in_first_(!first_.empty()) {}
  fnrt::valuestream::Error Read(std::span<std::uint8_t> into, std::size_t& got) override {
    const std::vector<std::uint8_t>& from = in_first_ ? first_ : repeated_;
    got = std::min(into.size(), from.size() - pos_);
    std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(pos_), got, into.begin());
    pos_ += got;
    if (pos_ == from.size()) {
      pos_ = 0;
      in_first_ = false;
    }
    return fnrt::valuestream::Error();
  }

 private:
  std::vector<std::uint8_t> first_;
  std::vector<std::uint8_t> repeated_;
  bool in_first_;
  std::size_t pos_ = 0;
};

}  // namespace bench
