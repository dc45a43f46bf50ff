// The frame of a value: definition messages in front of it, the type
// sequence inside an interface value, and the entry points.

#include "fnrt/valuestream/internal/stream_reader.h"

#include <utility>

namespace fnrt::valuestream {
namespace {

// A reader that must not wait met a message that has not arrived whole.
Error NotArrived() { return Error(ErrorCode::kNotArrived, "stream: message not arrived yet"); }

}  // namespace

StreamReader::StreamReader(ByteSource& source, const TypeRegistry& types, const NameRegistry& names,
                           bool arrived_only)
    : arrived_only_(arrived_only),
      source_(source),
      names_(names),
      skips_(definitions_, types, message_),
      plans_(definitions_, skips_, message_) {}

Error StreamReader::ReadValue(const TypeInfo& type, void* target) {
  TypeId id = 0;
  if (!arrived_only_) {
    if (Error error = NextValueMessage(id)) return error;
    const DecodePlan* plan = nullptr;
    if (Error error = plans_.Prepare(type, id, /*top_level=*/true, plan)) return error;
    return ReadWholeValue(*plan, target, 0);
  }
  if (Error error = BeginValue(id)) return EndValue(std::move(error));
  const DecodePlan* plan = nullptr;
  if (Error error = plans_.Prepare(type, id, /*top_level=*/true, plan)) return EndValue(std::move(error));
  return EndValue(ReadWholeValue(*plan, target, 0));
}

Error StreamReader::DiscardValue() {
  TypeId id = 0;
  if (!arrived_only_) {
    if (Error error = NextValueMessage(id)) return error;
    return SkipWholeValue(id);
  }
  if (Error error = BeginValue(id)) return EndValue(std::move(error));
  return EndValue(SkipWholeValue(id));
}

Error StreamReader::BeginValue(TypeId& id) {
  if (!stopped_) {
    bool waiting = false;
    const Ahead ahead = std::exchange(ahead_, Ahead::kNothing);
    if (ahead == Ahead::kValue) {
      id = ahead_id_;
      return Error();
    }
    if (ahead == Ahead::kFailure) return std::exchange(ahead_failure_, Error());
    Error error = FrameValue(id, /*arrived_only=*/true, waiting);
    if (waiting) return NotArrived();
    return error;
  }
  // A reading of this value stopped: once the message it stopped at has
  // arrived, the value is read again from its first message.
  if (!AwaitStopped()) return NotArrived();
  replay_ = KeptMessages::Cursor();
  stored_replayed_ = 0;
  const KeptMessages::Message first = kept_.Next(replay_);
  message_.Replay(first.keeper, first.data, first.size);
  return message_.ReadTypeId(id);
}

Error StreamReader::EndValue(Error result) {
  if (result.Is(ErrorCode::kNotArrived)) {
    // Stopped inside the value (its messages kept) or in front of it.
    stopped_ = !kept_.empty();
    return result;
  }
  if (!kept_.empty()) {
    message_.EndMessage();
    kept_.Clear();
    stopped_ = false;
    stopped_failure_ = Error();
  }
  stored_ends_.clear();
  stored_replayed_ = 0;
  sequence_stop_.in = false;
  return result;
}

bool StreamReader::AwaitStopped() {
  if (replay_.ordinal < kept_.size() || stopped_failure_) return true;
  bool whole = false;
  if (Error error = message_.GatherMessage(source_, whole)) {
    stopped_failure_ = std::move(error);
    return true;
  }
  if (!whole) return false;
  kept_.Add(message_.storage(), message_.bytes());
  return true;
}

Error StreamReader::PullArrived() {
  if (kept_.empty()) {  // the value's own message, read for the first time
    kept_.Add(message_.storage(), message_.bytes());
    replay_ = KeptMessages::Cursor();
    (void)kept_.Next(replay_);
  }
  if (replay_.ordinal < kept_.size()) {
    const KeptMessages::Message next = kept_.Next(replay_);
    message_.Replay(next.keeper, next.data, next.size);
    return Error();
  }
  if (stopped_failure_) return std::exchange(stopped_failure_, Error());
  bool whole = false;
  if (Error error = message_.GatherMessage(source_, whole)) return error;
  if (!whole) return NotArrived();
  kept_.Add(message_.storage(), message_.bytes());
  (void)kept_.Next(replay_);
  return Error();
}

void StreamReader::ResumeSequence() {
  // Up to the stop the sequence only stored definitions (passed over when
  // read again) and ended each message it read: going on from the message
  // it stopped in is reading it again, without the work.
  message_.EndMessage();
  replay_ = sequence_stop_.after;
  stored_replayed_ = sequence_stop_.stored;
}

Error StreamReader::ReceiveInValue(TypeId id) {
  if (!arrived_only_) return ReceiveDefinition(id);
  if (stored_replayed_ < stored_ends_.size()) {
    // The same bytes as when it was stored, in the same place: passed over.
    // (A place that does not fit cannot be met; the definition is then
    // received as any other, and refused as stored already.)
    const std::size_t end = stored_ends_[stored_replayed_++];
    const std::size_t at = message_.position();
    if (end >= at && end - at <= message_.remaining()) {
      message_.Take(end - at);
      return Error();
    }
  }
  Error error = ReceiveDefinition(id);
  if (!error) {
    stored_ends_.push_back(static_cast<std::uint32_t>(message_.position()));
    stored_replayed_ = stored_ends_.size();
  }
  return error;
}

bool StreamReader::ReadAhead() {
  if (stopped_) return AwaitStopped();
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
  const SequenceStart start{kept_.empty() ? 0 : replay_.ordinal - 1, message_.position()};
  if (arrived_only_ && sequence_stop_.in && sequence_stop_.start == start) ResumeSequence();
  for (;;) {
    if (message_.remaining() == 0) {
      if (!arrived_only_) {
        if (Error error = message_.ReadMessage(source_)) return error;
      } else if (Error error = PullArrived()) {
        if (error.Is(ErrorCode::kNotArrived)) sequence_stop_ = {true, start, replay_, stored_replayed_};
        return error;
      }
    }
    TypeId id = 0;
    if (Error error = message_.ReadTypeId(id)) return error;
    if (id >= 0) {
      concrete = id;
      return Error();
    }
    if (Error error = ReceiveInValue(AnnouncedTypeId(id))) return error;
    if (message_.remaining() > 0) {
      std::uint64_t ignored = 0;
      if (Error error = message_.ReadUint(ignored)) return error;
    }
  }
}

}  // namespace fnrt::valuestream
