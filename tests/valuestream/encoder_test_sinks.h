#pragma once

// Sinks and hex helpers for encoder tests: every sink write is kept as one
// message, so tests can check message boundaries as well as bytes.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fnrt/valuestream/stream_io.h"
#include "support/hex.h"

namespace fnrt::valuestream::testing {

using test_support::Hex;

inline std::string ToHex(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  char cell[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(cell, sizeof cell, out.empty() ? "%02X" : " %02X", b);
    out += cell;
  }
  return out;
}

// Keeps every write as one message; fails the write numbered `fail_at`
// (0-based) with its own error, and every write after it.
class CaptureSink : public ByteSink {
 public:
  explicit CaptureSink(int fail_at = -1) : fail_at_(fail_at) {}
  Error Write(std::span<const std::uint8_t> bytes) override {
    if (fail_at_ >= 0 && attempts_++ >= fail_at_) return failure;
    messages.emplace_back(bytes.begin(), bytes.end());
    return Error();
  }
  // All messages as hex, one per entry.
  std::vector<std::string> HexMessages() const {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(ToHex(m));
    return out;
  }
  std::size_t TotalBytes() const {
    std::size_t n = 0;
    for (const auto& m : messages) n += m.size();
    return n;
  }
  void Clear() { messages.clear(); }
  void Heal() { fail_at_ = -1; }

  std::vector<std::vector<std::uint8_t>> messages;
  Error failure = Error::Text("broken pipe");

 private:
  int fail_at_;
  int attempts_ = 0;
};

// Keeps only the size and the first bytes of each write: for huge messages.
class CountingSink : public ByteSink {
 public:
  Error Write(std::span<const std::uint8_t> bytes) override {
    sizes.push_back(bytes.size());
    heads.emplace_back(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 8));
    return Error();
  }
  std::vector<std::size_t> sizes;
  std::vector<std::vector<std::uint8_t>> heads;
};

}  // namespace fnrt::valuestream::testing
