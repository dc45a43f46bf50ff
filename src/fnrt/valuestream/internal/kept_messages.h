#pragma once

// The messages a value has pulled in so far, kept so that the value can be
// read again from its beginning by a reader that stopped where the next
// message had not arrived whole. A message read into a block of about its
// own size is kept by holding that block; a small one, or one in a block an
// earlier message made larger, is copied, its length in front, into blocks
// shared by the copies. What is kept stays within a small multiple of the
// bytes that arrived, however small the messages.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fnrt/valuestream/internal/message_reader.h"

namespace fnrt::valuestream {

class KeptMessages {
 public:
  KeptMessages() = default;
  ~KeptMessages() { Clear(); }
  KeptMessages(const KeptMessages&) = delete;
  KeptMessages& operator=(const KeptMessages&) = delete;

  struct Message {
    const MessageStorage* keeper;
    const std::uint8_t* data;
    std::size_t size;
  };
  // Where a reading of the messages stands: before message `ordinal`.
  struct Cursor {
    std::size_t ordinal = 0;
    std::size_t block = 0;
    std::size_t offset = 0;
  };

  // Keeps `bytes`, which lie in `storage` when it is not null.
  void Add(MessageStorage* storage, std::span<const std::uint8_t> bytes);
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The message `at` stands before (at.ordinal below size()), moving `at`
  // past it.
  Message Next(Cursor& at) const;
  // Lets go of every message (a block lives on while a value read from it
  // holds it).
  void Clear();

 private:
  struct Block {
    MessageStorage* storage;
    std::size_t used;  // of a shared block; an own block's message size
    bool own;
  };
  std::vector<Block> blocks_;  // the last shared one takes the next copies
  std::size_t count_ = 0;
  std::size_t copied_ = 0;  // bytes copied since the first message
};

}  // namespace fnrt::valuestream
