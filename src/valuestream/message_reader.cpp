#include "valuestream/message_reader.h"

#include <algorithm>
#include <string>

namespace valuestream {
namespace {

// Fills `into` completely from the source. The end of the source before the
// first byte is EndOfStream() only when `end_allowed` (a message boundary);
// anywhere else it is UnexpectedEndOfStream().
Error ReadFully(ByteSource& source, std::span<std::uint8_t> into, bool end_allowed) {
  std::size_t have = 0;
  while (have < into.size()) {
    std::size_t got = 0;
    Error error = source.Read(into.subspan(have), got);
    if (error && !error.Is(base::ErrorCode::kEndOfStream)) return error;
    if (error || got == 0) {
      return (have == 0 && end_allowed) ? EndOfStream() : UnexpectedEndOfStream();
    }
    have += std::min(got, into.size() - have);
  }
  return Error();
}

// The number of value bytes announced by a length byte above 0x7F
// (0xFF: 1 ... 0xF8: 8; anything below 0xF8 announces more than 8).
int AnnouncedLength(std::uint8_t first) { return -static_cast<int>(static_cast<std::int8_t>(first)); }

}  // namespace

Error MessageReader::ReadMessage(ByteSource& source) {
  size_ = pos_ = 0;
  std::uint8_t head[9];
  if (Error error = ReadFully(source, std::span(head, 1), /*end_allowed=*/true)) return error;
  std::uint64_t count = head[0];
  if (head[0] > 0x7F) {
    const int n = AnnouncedLength(head[0]);
    if (n > 8) return FormatError("encoded unsigned integer out of range");
    if (Error error = ReadFully(source, std::span(head + 1, n), /*end_allowed=*/false)) return error;
    count = 0;
    for (int i = 1; i <= n; ++i) count = (count << 8) | head[i];
  }
  if (count > kMaxMessageLength) return PlainError("invalid message length");
  return ReadBody(source, static_cast<std::size_t>(count));
}

Error MessageReader::ReadBody(ByteSource& source, std::size_t count) {
  std::size_t have = 0;
  while (have < count) {
    if (buffer_.size() == have) {
      // Grow only past what has arrived: at most double, never beyond the count.
      buffer_.resize(std::min(count, std::max(kFirstReadChunk, 2 * have)));
    }
    const std::size_t want = std::min(count, buffer_.size()) - have;
    std::size_t got = 0;
    Error error = source.Read(std::span(buffer_.data() + have, want), got);
    if (error && !error.Is(base::ErrorCode::kEndOfStream)) return error;
    if (error || got == 0) return UnexpectedEndOfStream();
    have += std::min(got, want);
  }
  size_ = count;
  pos_ = 0;
  return Error();
}

Error MessageReader::ReadUnsigned(std::uint64_t& value, ShortRead short_read) {
  if (pos_ == size_) return EndOfStream();
  const std::uint8_t first = buffer_[pos_++];
  if (first <= 0x7F) {
    value = first;
    return Error();
  }
  const int n = AnnouncedLength(first);
  if (n > 8) return FormatError("encoded unsigned integer out of range");
  if (static_cast<std::size_t>(n) > remaining()) {
    if (short_read == ShortRead::kUnexpectedEnd) return UnexpectedEndOfStream();
    return FormatError("invalid uint data length " + std::to_string(n) + ": exceeds input size " +
                       std::to_string(remaining()));
  }
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | buffer_[pos_++];
  value = v;
  return Error();
}

Error MessageReader::ReadUint(std::uint64_t& value) { return ReadUnsigned(value, ShortRead::kLengthError); }

Error MessageReader::ReadInt(std::int64_t& value) {
  std::uint64_t u = 0;
  if (Error error = ReadUnsigned(u, ShortRead::kLengthError)) return error;
  value = SignedFromWire(u);
  return Error();
}

Error MessageReader::ReadTypeId(TypeId& id) {
  std::uint64_t u = 0;
  if (Error error = ReadUnsigned(u, ShortRead::kUnexpectedEnd)) return error;
  id = static_cast<TypeId>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(SignedFromWire(u))));
  return Error();
}

Error MessageReader::ReadCount(std::size_t& count, bool& accepted) {
  std::uint64_t u = 0;
  if (Error error = ReadUint(u)) return error;
  accepted = static_cast<std::int64_t>(u) >= 0 && u <= remaining() && u <= kMaxMessageLength;
  count = accepted ? static_cast<std::size_t>(u) : 0;
  return Error();
}

}  // namespace valuestream
