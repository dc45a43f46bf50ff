/*
 * Forwards each call to one StreamReader, which holds all the decoding state, so that users of the
 * header need not see the reader's definition.
 */
#include "fnrt/valuestream/decoder.h"

#include "fnrt/valuestream/internal/stream_reader.h"

namespace fnrt::valuestream {

// The reader gets the mode as a flag, false for kWaiting.
StreamDecoder::StreamDecoder(ByteSource& source, const TypeRegistry& types, const NameRegistry& names,
                             ReadMode mode)
    : reader_(std::make_unique<StreamReader>(source, types, names, mode == ReadMode::kArrivedOnly)) {}

// Defined here because destroying the unique_ptr needs StreamReader complete, and the header only
// declares it.
StreamDecoder::~StreamDecoder() = default;

Error StreamDecoder::ReadValue(const TypeInfo& type, void* target) {
  return reader_->ReadValue(type, target);
}

bool StreamDecoder::ReadAhead() { return reader_->ReadAhead(); }

void StreamDecoder::ReleaseIdleStorage() { reader_->ReleaseIdleStorage(); }

bool StreamDecoder::between_messages() const { return reader_->between_messages(); }

std::uint64_t StreamDecoder::bytes_received() const { return reader_->bytes_received(); }

Error StreamDecoder::DiscardValue() { return reader_->DiscardValue(); }

}  // namespace fnrt::valuestream
