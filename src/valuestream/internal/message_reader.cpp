#include "fnrt/valuestream/internal/message_reader.h"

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

}  // namespace

Error MessageReader::ReadMessage(ByteSource& source) {
  size_ = pos_ = 0;
  // A large message's storage goes back before the next one is awaited, so
  // an idle connection holds no more than a small message's worth.
  if (buffer_.size() > kFirstReadChunk) std::vector<std::uint8_t>().swap(buffer_);
  std::uint8_t head[kMaxUnsignedLength];
  if (Error error = ReadFully(source, std::span(head, 1), /*end_allowed=*/true)) return error;
  std::uint64_t count = head[0];
  if (const int n = ValueBytesAfter(head[0]); n > 0) {
    if (n > 8) return FormatError("encoded unsigned integer out of range");
    if (Error error = ReadFully(source, std::span(head + 1, n), /*end_allowed=*/false)) return error;
    count = LoadBigEndian(head + 1, n);
  }
  if (count > kMaxMessageBody) return PlainError("invalid message length");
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
  bodies_read_ += count;
  return Error();
}

Error MessageReader::UnsignedError(UnsignedRead read, ShortRead short_read, int announced) const {
  if (read == UnsignedRead::kNoByte) return EndOfStream();
  if (read == UnsignedRead::kOutOfRange) return FormatError("encoded unsigned integer out of range");
  if (short_read == ShortRead::kUnexpectedEnd) return UnexpectedEndOfStream();
  return FormatError("invalid uint data length " + std::to_string(announced) + ": exceeds input size " +
                     std::to_string(remaining()));
}

}  // namespace valuestream
