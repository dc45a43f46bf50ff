/*
 * Walks the length-prefixed messages at the front of the bytes until two carry a type id of zero
 * or more; messages with negative ids are stepped over without counting.
 */
#include "fnrt/rpc/io/buffered_call.h"

#include "fnrt/valuestream/wire.h"

namespace fnrt::rpc {

BufferedCall FindBufferedCall(std::span<const std::uint8_t> bytes) {
  using valuestream::UnsignedRead;
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  int values = 0;
  while (values < 2) {
    std::uint64_t count = 0;
    const UnsignedRead read = valuestream::GetUnsigned(p, end, count);
    if (read == UnsignedRead::kNoByte || read == UnsignedRead::kTruncated) return BufferedCall::kPartial;
    if (read != UnsignedRead::kOk || count > valuestream::kMaxMessageBody) return BufferedCall::kBroken;
    if (count > static_cast<std::uint64_t>(end - p)) return BufferedCall::kPartial;
    const std::uint8_t* body = p;
    p += count;
    std::uint64_t id = 0;
    // The whole body is present here, so an id that is absent or runs past it is broken, not
    // partial.
    if (valuestream::GetUnsigned(body, p, id) != UnsignedRead::kOk) return BufferedCall::kBroken;
    if (valuestream::TypeIdFromWire(id) >= 0) ++values;
  }
  return BufferedCall::kWhole;
}

}  // namespace fnrt::rpc
