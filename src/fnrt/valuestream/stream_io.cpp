/*
 * Builds the format's own errors and supplies the default way to write a message given in three
 * parts.
 */
#include "fnrt/valuestream/stream_io.h"

#include <vector>

namespace fnrt::valuestream {

Error FormatError(std::string_view text) {
  std::string message(kFormatPrefix);
  message += text;
  return Error(base::ErrorCode::kFormat, std::move(message));
}

Error ByteSink::WriteParts(std::span<const std::uint8_t> head, std::span<const std::uint8_t> middle,
                           std::span<const std::uint8_t> tail) {
  std::vector<std::uint8_t> joined;
  joined.reserve(head.size() + middle.size() + tail.size());
  joined.insert(joined.end(), head.begin(), head.end());
  joined.insert(joined.end(), middle.begin(), middle.end());
  joined.insert(joined.end(), tail.begin(), tail.end());
  // A single Write keeps the message all or nothing; writing part by part could fail with some
  // already sent.
  return Write(joined);
}

Error PlainError(std::string_view text) { return Error(base::ErrorCode::kFormat, std::string(text)); }

}  // namespace fnrt::valuestream
