#include "fnrt/valuestream/internal/kept_messages.h"

#include <algorithm>
#include <cstring>

namespace fnrt::valuestream {
namespace {

// Messages at least this large are kept in their own block when it fits them
// closely; below it a block's bookkeeping would outweigh the bytes.
constexpr std::size_t kOwnBlockMin = 4096;
constexpr std::size_t kFirstSharedBlock = 256;
// A copy's length in front of it: 7 bits a byte, low bits first.
constexpr std::size_t kMaxLengthBytes = 5;

std::size_t PutLength(std::uint8_t* at, std::size_t n) {
  std::size_t i = 0;
  for (; n >= 0x80; n >>= 7) at[i++] = static_cast<std::uint8_t>(n | 0x80);
  at[i++] = static_cast<std::uint8_t>(n);
  return i;
}

std::size_t GetLength(const std::uint8_t* at, std::size_t& n) {
  n = 0;
  std::size_t i = 0;
  for (int shift = 0;; shift += 7) {
    const std::uint8_t byte = at[i++];
    n |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if (byte < 0x80) return i;
  }
}

}  // namespace

void KeptMessages::Add(MessageStorage* storage, std::span<const std::uint8_t> bytes) {
  if (storage != nullptr && bytes.size() >= kOwnBlockMin && storage->capacity() <= 2 * bytes.size()) {
    blocks_.push_back({storage, bytes.size(), true});
    storage->Hold();
    ++count_;
    return;
  }
  const std::size_t need = bytes.size() + kMaxLengthBytes;
  if (blocks_.empty() || blocks_.back().own ||
      blocks_.back().storage->capacity() - blocks_.back().used < need) {
    // Each block is about as large as all copied before it, so the room left
    // unused stays below the bytes copied.
    auto* block = new MessageStorage();
    try {
      block->Grow(std::max({need, kFirstSharedBlock, std::min(copied_, kFirstReadChunk)}));
      blocks_.push_back({block, 0, false});
    } catch (...) {
      block->Release();
      throw;
    }
  }
  Block& block = blocks_.back();
  std::uint8_t* at = block.storage->data() + block.used;
  const std::size_t length_bytes = PutLength(at, bytes.size());
  if (!bytes.empty()) std::memcpy(at + length_bytes, bytes.data(), bytes.size());
  block.used += length_bytes + bytes.size();
  copied_ += bytes.size();
  ++count_;
}

KeptMessages::Message KeptMessages::Next(Cursor& at) const {
  for (;; ++at.block, at.offset = 0) {
    const Block& block = blocks_[at.block];
    if (block.own) {
      ++at.block;
      at.offset = 0;
      ++at.ordinal;
      return {block.storage, block.storage->data(), block.used};
    }
    if (at.offset < block.used) {
      std::size_t size = 0;
      const std::uint8_t* data = block.storage->data() + at.offset;
      data += GetLength(data, size);
      at.offset = static_cast<std::size_t>(data - block.storage->data()) + size;
      ++at.ordinal;
      return {block.storage, data, size};
    }
  }
}

void KeptMessages::Clear() {
  for (const Block& block : blocks_) block.storage->Release();
  blocks_.clear();
  count_ = 0;
  copied_ = 0;
}

}  // namespace fnrt::valuestream
