// Feeds arbitrary bytes to the stream decoder as a connection would: every
// call on one decoder until the bytes run out, once per target the process
// decodes into and once discarding, and once alternating header and argument
// like the call framing. Nothing may crash, hang, leak or overflow.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fnrt/invocation/messages.h"
#include "fnrt/rpc/call_headers.h"
#include "fnrt/valuestream/decoder.h"
#include "fnrt/valuestream/name_registry.h"
#include "fnrt/valuestream/type_registry.h"

namespace {

class BytesSource : public fnrt::valuestream::ByteSource {
 public:
  BytesSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  fnrt::valuestream::Error Read(std::span<std::uint8_t> into, std::size_t& got) override {
    got = std::min(into.size(), size_ - pos_);
    if (got == 0) return fnrt::valuestream::EndOfStream();
    std::copy_n(data_ + pos_, got, into.data());
    pos_ += got;
    return {};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

bool EndReached(const fnrt::valuestream::Error& error) {
  return error.Is(fnrt::base::ErrorCode::kEndOfStream) || error.Is(fnrt::base::ErrorCode::kUnexpectedEnd);
}

// The tables a connection's decoder reads with; fresh for every input.
struct Registries {
  fnrt::valuestream::TypeRegistry types;
  fnrt::valuestream::NameRegistry names;
};

// Every call reads at least one byte or reports the end, so the input bounds
// the number of calls; the cap is a second guard.
template <class Call>
void Drain(const Registries& registries, const std::uint8_t* data, std::size_t size, Call call) {
  BytesSource source(data, size);
  fnrt::valuestream::StreamDecoder decoder(source, registries.types, registries.names);
  for (std::size_t i = 0; i <= size; ++i) {
    if (EndReached(call(decoder, i))) return;
  }
}

template <class T>
fnrt::valuestream::Error ReadFresh(fnrt::valuestream::StreamDecoder& decoder) {
  T target;
  return decoder.ReadValue(target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fnrt::valuestream::StreamDecoder;
  const Registries registries;
  Drain(registries, data, size,
        [](StreamDecoder& d, std::size_t) { return ReadFresh<fnrt::rpc::Request>(d); });
  Drain(registries, data, size,
        [](StreamDecoder& d, std::size_t) { return ReadFresh<fnrt::messages::InvokeRequest>(d); });
  Drain(registries, data, size,
        [](StreamDecoder& d, std::size_t) { return ReadFresh<fnrt::messages::PingRequest>(d); });
  Drain(registries, data, size, [](StreamDecoder& d, std::size_t) { return d.DiscardValue(); });
  Drain(registries, data, size, [](StreamDecoder& d, std::size_t i) {
    switch (i % 4) {
      case 0:
      case 2:
        return ReadFresh<fnrt::rpc::Request>(d);
      case 1:
        return ReadFresh<fnrt::messages::InvokeRequest>(d);
      default:
        return d.DiscardValue();
    }
  });
  return 0;
}
