/*
 * Forwards each call to one StreamReader while holding mu_, so calls from several threads take
 * turns and one value's messages are read by a single call.
 */
#include "fnrt/valuestream/decoder.h"

#include "fnrt/valuestream/internal/stream_reader.h"

namespace fnrt::valuestream {

StreamDecoder::StreamDecoder(ByteSource& source, const TypeRegistry& types, const NameRegistry& names)
    : reader_(std::make_unique<StreamReader>(source, types, names)) {}

// Defined here, where StreamReader is complete; the header only declares it, and unique_ptr cannot
// delete an incomplete type.
StreamDecoder::~StreamDecoder() = default;

Error StreamDecoder::ReadValue(const TypeInfo& type, void* target) {
  std::lock_guard lock(mu_);
  return reader_->ReadValue(type, target);
}

bool StreamDecoder::ReadAhead() {
  std::lock_guard lock(mu_);
  return reader_->ReadAhead();
}

void StreamDecoder::ReleaseIdleStorage() {
  std::lock_guard lock(mu_);
  reader_->ReleaseIdleStorage();
}

std::uint64_t StreamDecoder::bytes_received() {
  std::lock_guard lock(mu_);
  return reader_->bytes_received();
}

Error StreamDecoder::DiscardValue() {
  std::lock_guard lock(mu_);
  return reader_->DiscardValue();
}

}  // namespace fnrt::valuestream
