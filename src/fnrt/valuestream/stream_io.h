#pragma once

// What the value stream reads from and writes to, and the fixed texts that
// both directions share.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fnrt/base/error.h"

namespace fnrt::valuestream {

using base::Error;

// The word that begins every error text the format raises itself.
inline constexpr std::string_view kFormatPrefix = "stream: ";

// An error raised by the format itself: code kFormat, kFormatPrefix followed by text.
Error FormatError(std::string_view text);
// An error raised by the format without the prefix (code kFormat too).
Error PlainError(std::string_view text);

using base::EndOfStream;
using base::ErrorCode;
using base::UnexpectedEndOfStream;

// Where an encoder's messages go. Each write is all or nothing: the encoder
// hands over one complete message per call and looks only at the result.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual Error Write(std::span<const std::uint8_t> bytes) = 0;
  // One message in three parts, written as one and all or nothing like
  // Write: a large byte run inside a message is handed over where it lies
  // rather than copied in beside the rest. By default the parts are joined
  // and written with Write.
  virtual Error WriteParts(std::span<const std::uint8_t> head, std::span<const std::uint8_t> middle,
                           std::span<const std::uint8_t> tail);
};

// Where a decoder's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one and at most into.size() bytes into `into` and sets
  // `got`; at the end of the stream returns EndOfStream() with got == 0.
  // Other errors are the connection's own, passed through unchanged.
  virtual Error Read(std::span<std::uint8_t> into, std::size_t& got) = 0;
  // Reads, like Read, at most into.size() bytes, but only those that have
  // arrived: got == 0 and no error when none have. A source that is read by
  // waiting waits here too (Read).
  virtual Error ReadArrived(std::span<std::uint8_t> into, std::size_t& got) { return Read(into, got); }
};

}  // namespace fnrt::valuestream
