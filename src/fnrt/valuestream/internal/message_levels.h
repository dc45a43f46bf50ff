#pragma once

// Where an encoder assembles its messages. Level 0 is the message itself,
// with room kept in front for its count; level n+1 holds the concrete value
// of an interface value written at level n. When definitions must be written
// inside level n+1 (the concrete type is new to the stream), its bytes become
// counted blocks gathered in `blocks`.

#include <cstddef>
#include <deque>

#include "fnrt/valuestream/internal/write_buffer.h"
#include "fnrt/valuestream/stream_io.h"

namespace fnrt::valuestream {

struct MessageLevel {
  explicit MessageLevel(std::size_t d) : depth(d) {}
  std::size_t depth;
  WriteBuffer bytes;
  WriteBuffer blocks;
  bool split = false;
  // Level 0 only: one large byte run of the message, written to the sink
  // from where it lies, after the first `external_at` bytes of `bytes`.
  std::span<const std::uint8_t> external;
  std::size_t external_at = 0;
};

// Byte runs of at least this size at level 0 are not copied into the message.
inline constexpr std::size_t kExternalBytesMin = 16 * 1024;

class MessageLevels {
 public:
  // Messages go to `sink`, which must outlive this object.
  explicit MessageLevels(ByteSink& sink);

  MessageLevel& top() { return levels_[0]; }

  // The level below `outer`, emptied, for the concrete value of an interface
  // value that `outer` is writing. The reference stays valid while deeper
  // levels are added.
  MessageLevel& StartInner(const MessageLevel& outer);

  // Ends what `level` has gathered: at level 0 as one message, its count in
  // the room in front, handed to the sink in one write ("encoder: message too
  // big" when the body reached the message limit; the sink's error
  // unchanged), after which level 0 is empty again; in an interface's
  // concrete value as a counted block, which cannot fail.
  Error End(MessageLevel& level);

  // Empties level 0 down to the room for the count.
  void ResetTop() {
    levels_[0].bytes.Reset(kCountRoom);
    levels_[0].external = {};
  }
  // Gives back buffers that one unusually large message made bigger than
  // `keep` bytes, so a connection does not keep them for its lifetime.
  void Trim(std::size_t keep) {
    for (MessageLevel& level : levels_) {
      level.bytes.Trim(keep);
      level.blocks.Trim(keep);
    }
  }

 private:
  ByteSink& sink_;
  std::deque<MessageLevel> levels_;  // stable addresses while deeper levels are added
};

}  // namespace fnrt::valuestream
