#pragma once

// The messages a value has pulled in so far, kept so that the value can be
// read again from its beginning by a reader that stopped where the next
// message had not arrived whole. A message read into a block of about its
// own size is kept by holding that block; a small one, or one in a block an
// earlier message made larger, is copied into blocks shared by the copies, so
// what is kept stays within a small multiple of the bytes that arrived.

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

  // Keeps `bytes`, which lie in `storage` when it is not null.
  void Add(MessageStorage* storage, std::span<const std::uint8_t> bytes);
  std::size_t size() const { return messages_.size(); }
  bool empty() const { return messages_.empty(); }
  const Message& operator[](std::size_t i) const { return messages_[i]; }
  // Lets go of every message (a block lives on while a value read from it
  // holds it).
  void Clear();

 private:
  std::vector<Message> messages_;
  MessageStorage* shared_ = nullptr;  // the block copies go into now
  std::size_t shared_used_ = 0;
  std::size_t copied_ = 0;  // bytes copied since the first message
};

}  // namespace fnrt::valuestream
