#pragma once

// Turns one direction of a value stream into annotated hex that a person can
// read: for every message its count and TypeId, whether it carries a
// definition or a value, and then each part with its bytes and its meaning.
// Definitions are decoded and remembered, so values are shown field by field
// under the names their definitions gave them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "peer/definitions.h"
#include "peer/wire.h"

namespace peer {

class StreamAnnotator {
 public:
  // `direction` begins each message's heading, e.g. "sent" or "received".
  explicit StreamAnnotator(std::string direction) : direction_(std::move(direction)) {}

  // Takes the next bytes of the stream and returns the lines of the messages
  // they complete; a message cut short waits for the rest.
  std::vector<std::string> Feed(std::span<const std::uint8_t> bytes);

  // Lines for bytes left over that never made a whole message.
  std::vector<std::string> Finish();

 private:
  void Message(const FrameResult& frame, std::span<const std::uint8_t> message,
               std::vector<std::string>& lines);

  std::string direction_;
  Bytes pending_;
  int messages_ = 0;
  std::map<TypeId, Definition> definitions_;
};

}  // namespace peer
