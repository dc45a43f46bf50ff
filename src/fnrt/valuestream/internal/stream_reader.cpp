// The frame of a value: definition messages in front of it, the type
// sequence inside an interface value, and the entry points.

#include "fnrt/valuestream/internal/stream_reader.h"

#include <utility>

namespace fnrt::valuestream {

StreamReader::StreamReader(ByteSource& source, const TypeRegistry& types, const NameRegistry& names)
    : source_(source),
      names_(names),
      skips_(definitions_, types, message_),
      plans_(definitions_, skips_, message_) {}

Error StreamReader::ReadValue(const TypeInfo& type, void* target) {
  TypeId id = 0;
  if (Error error = NextValueMessage(id)) return error;
  const DecodePlan* plan = nullptr;
  if (Error error = plans_.Prepare(type, id, /*top_level=*/true, plan)) return error;
  return ReadWholeValue(*plan, target, 0);
}

Error StreamReader::DiscardValue() {
  TypeId id = 0;
  if (Error error = NextValueMessage(id)) return error;
  return SkipWholeValue(id);
}

bool StreamReader::ReadAhead() {
  if (ahead_ != Ahead::kNothing) return true;
  bool waiting = false;
  TypeId id = 0;
  Error error = FrameValue(id, /*arrived_only=*/true, waiting);
  if (waiting) return false;
  if (error) {
    ahead_ = Ahead::kFailure;
    ahead_failure_ = std::move(error);
  } else {
    ahead_ = Ahead::kValue;
    ahead_id_ = id;
  }
  return true;
}

Error StreamReader::NextValueMessage(TypeId& id) {
  const Ahead ahead = std::exchange(ahead_, Ahead::kNothing);
  if (ahead == Ahead::kValue) {
    id = ahead_id_;
    return Error();
  }
  if (ahead == Ahead::kFailure) return std::exchange(ahead_failure_, Error());
  bool waiting = false;
  return FrameValue(id, /*arrived_only=*/false, waiting);
}

Error StreamReader::FrameValue(TypeId& id, bool arrived_only, bool& waiting) {
  message_.DropRest();
  for (;;) {
    if (message_.remaining() == 0) {
      if (arrived_only) {
        bool whole = false;
        if (Error error = message_.GatherMessage(source_, whole)) return error;
        if (!whole) {
          waiting = true;
          return Error();
        }
      } else if (Error error = message_.ReadMessage(source_)) {
        return error;
      }
    }
    if (Error error = message_.ReadTypeId(id)) return error;
    if (id >= 0) return Error();
    // A definition fills its message alone; leftover bytes outweigh whatever
    // happened to the definition, which stays stored if it was read.
    Error received = ReceiveDefinition(AnnouncedTypeId(id));
    if (message_.remaining() > 0) return PlainError("extra data in buffer");
    if (received) return received;
  }
}

Error StreamReader::ReceiveDefinition(TypeId id) {
  if (id < kFirstPeerTypeId || definitions_.Contains(id)) return FormatError("duplicate type received");
  ReceivedType definition;
  if (Error error = ReadDefinition(message_, definition, record_)) return error;
  if (!definitions_.Insert(id, definition, record_)) return FormatError("too many type definitions");
  return Error();
}

Error StreamReader::ReadTypeSequence(TypeId& concrete) {
  for (;;) {
    if (message_.remaining() == 0) {
      if (Error error = message_.ReadMessage(source_)) return error;
    }
    TypeId id = 0;
    if (Error error = message_.ReadTypeId(id)) return error;
    if (id >= 0) {
      concrete = id;
      return Error();
    }
    if (Error error = ReceiveDefinition(AnnouncedTypeId(id))) return error;
    if (message_.remaining() > 0) {
      std::uint64_t ignored = 0;
      if (Error error = message_.ReadUint(ignored)) return error;
    }
  }
}

}  // namespace fnrt::valuestream
