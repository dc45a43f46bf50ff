/*
 * Formats 128 random bits as the id text; each thread seeds a generator of its own once, so
 * concurrent calls need no lock.
 */
#include "fninvoke/serve/request_id.h"

#include <cstdint>
#include <random>

namespace fninvoke {

std::string NewRequestId() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uint64_t halves[2] = {random(), random()};
  halves[0] = (halves[0] & ~0xF000ull) | 0x4000ull;              // version 4
  halves[1] = (halves[1] & ~(0xC0ull << 56)) | (0x80ull << 56);  // the RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) id.push_back('-');
    const std::uint64_t half = halves[i / 16];
    // Highest digit first: i = 0 shifts by 60, i = 15 by 0, and i = 16 starts the second half.
    id.push_back(kHex[(half >> (60 - 4 * (i % 16))) & 0xF]);
  }
  return id;
}

}  // namespace fninvoke
