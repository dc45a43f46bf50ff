/*
 * Gathers message bytes per nesting level; End turns an inner level into a counted block and sends
 * level 0 to the sink as one message.
 */
#include "fnrt/valuestream/internal/message_levels.h"

#include <cstring>
#include <span>

namespace fnrt::valuestream {

MessageLevels::MessageLevels(ByteSink& sink) : sink_(sink) { levels_.emplace_back(0); }

MessageLevel& MessageLevels::StartInner(const MessageLevel& outer) {
  const std::size_t depth = outer.depth + 1;
  while (levels_.size() <= depth) levels_.emplace_back(levels_.size());
  MessageLevel& inner = levels_[depth];
  inner.bytes.Reset(0);
  inner.blocks.Reset(0);
  inner.split = false;
  return inner;
}

Error MessageLevels::End(MessageLevel& level) {
  if (level.depth != 0) {
    level.blocks.AppendCounted(level.bytes);
    level.bytes.Reset(0);
    level.split = true;
    return Error();
  }
  WriteBuffer& buffer = level.bytes;
  Error result;
  // Relies on level 0 beginning with kCountRoom reserved bytes, as ResetTop leaves it.
  const std::size_t body = buffer.size() - kCountRoom + level.external.size();
  if (buffer.overflowed() || body >= kMessageBodyLimit) {
    result = FormatError("encoder: message too big");
  } else {
    std::uint8_t count[kMaxUnsignedLength];
    const std::size_t length = EncodeUnsigned(body, count);
    // The count is set flush against the body, so a one-byte count fills only the last byte of the
    // room and the unused bytes before it are not sent.
    std::uint8_t* start = buffer.data() + kCountRoom - length;
    std::memcpy(start, count, length);
    if (level.external.empty()) {
      result = sink_.Write(std::span<const std::uint8_t>(start, length + body));
    } else {
      const std::uint8_t* split = buffer.data() + level.external_at;
      const std::uint8_t* end = buffer.data() + buffer.size();
      result = sink_.WriteParts(std::span<const std::uint8_t>(start, split), level.external,
                                std::span<const std::uint8_t>(split, end));
    }
  }
  // Runs after errors too, so a refused message leaves nothing behind for the next.
  buffer.Reset(kCountRoom);
  level.external = {};
  return result;
}

}  // namespace fnrt::valuestream
