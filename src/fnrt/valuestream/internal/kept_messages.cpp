#include "fnrt/valuestream/internal/kept_messages.h"

#include <algorithm>
#include <cstring>

namespace fnrt::valuestream {
namespace {

// Messages at least this large are kept in their own block when it fits them
// closely; below it a block's bookkeeping would outweigh the bytes.
constexpr std::size_t kOwnBlockMin = 4096;
constexpr std::size_t kFirstSharedBlock = 256;

}  // namespace

void KeptMessages::Add(MessageStorage* storage, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) {
    messages_.push_back({nullptr, nullptr, 0});
    return;
  }
  if (storage != nullptr && bytes.size() >= kOwnBlockMin && storage->capacity() <= 2 * bytes.size()) {
    storage->Hold();
    messages_.push_back({storage, bytes.data(), bytes.size()});
    return;
  }
  if (shared_ == nullptr || shared_->capacity() - shared_used_ < bytes.size()) {
    if (shared_ != nullptr) shared_->Release();
    // Each block is about as large as all copied before it, so the room left
    // unused stays below the bytes copied.
    shared_ = new MessageStorage();
    shared_->Grow(std::max({bytes.size(), kFirstSharedBlock, std::min(copied_, kFirstReadChunk)}));
    shared_used_ = 0;
  }
  std::uint8_t* at = shared_->data() + shared_used_;
  std::memcpy(at, bytes.data(), bytes.size());
  shared_used_ += bytes.size();
  copied_ += bytes.size();
  shared_->Hold();
  messages_.push_back({shared_, at, bytes.size()});
}

void KeptMessages::Clear() {
  for (const Message& message : messages_) {
    if (message.keeper != nullptr) message.keeper->Release();
  }
  messages_.clear();
  if (shared_ != nullptr) shared_->Release();
  shared_ = nullptr;
  shared_used_ = 0;
  copied_ = 0;
}

}  // namespace fnrt::valuestream
