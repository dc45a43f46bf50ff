// Skipping values by their wire type: fields without a local counterpart and
// values that are read only to be thrown away.

#include <string>

#include "fnrt/valuestream/internal/stream_reader.h"
#include "fnrt/valuestream/nesting_limit.h"

namespace fnrt::valuestream {
namespace {

// A count and that many bytes; `refusal` words a count that fails the count
// rule (built only then, the prefix added).
template <class Refusal>
Error SkipBytes(MessageReader& message, Refusal refusal) {
  std::size_t n = 0;
  bool accepted = false;
  if (Error error = message.ReadCount(n, accepted)) return error;
  if (!accepted) return FormatError(refusal());
  message.Take(n);
  return Error();
}

}  // namespace

Error StreamReader::SkipRecordBody(const RecordView& def, int depth) {
  MessageReader& message = message_;
  const std::size_t field_count = def.size();
  RecordView::Cursor fields = def.cursor();
  std::uint64_t field = static_cast<std::uint64_t>(-1);  // before the first field
  while (message.remaining() > 0) {
    std::uint64_t delta = 0;
    if (Error error = message.ReadUint(delta)) return error;
    if (static_cast<std::int64_t>(delta) < 0)
      return FormatError("ignore decode: corrupted data: negative delta");
    if (delta == 0) break;
    if (delta > field_count - 1 - field) return FormatError("bad data: field numbers out of bounds");
    field += delta;
    if (Error error = SkipValue(fields.At(field).id, depth + 1)) return error;
  }
  return Error();
}

// Elements follow one another; each needs at least one remaining byte, which
// bounds the work by the message however large the count. A count that is
// negative as a signed number skips nothing.
Error StreamReader::SkipElements(std::uint64_t count, TypeId elem, int depth) {
  if (static_cast<std::int64_t>(count) < 0) return Error();
  for (std::uint64_t i = 0; i < count; ++i) {
    if (message_.remaining() == 0) {
      return FormatError("decoding array or slice: length exceeds input size (" + std::to_string(count) +
                         " elements)");
    }
    if (Error error = SkipValue(elem, depth + 1)) return error;
  }
  return Error();
}

// As for elements, every entry must start with a remaining byte: a key or
// element that is a record reads as empty at the end of the message without
// consuming anything, so without this an entry count of 2^62 would spin for
// ages over an exhausted message. Entries of a conforming encoder always take
// bytes, so nothing it writes is refused.
Error StreamReader::SkipMap(TypeId key, TypeId elem, int depth) {
  std::uint64_t count = 0;
  if (Error error = message_.ReadUint(count)) return error;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (message_.remaining() == 0) return EndOfStream();
    if (Error error = SkipValue(key, depth + 1)) return error;
    if (Error error = SkipValue(elem, depth + 1)) return error;
  }
  return Error();
}

Error StreamReader::SkipInterface() {
  MessageReader& message = message_;
  std::size_t n = 0;
  bool accepted = false;
  if (Error error = message.ReadCount(n, accepted)) return error;
  if (!accepted) return FormatError("bad interface encoding: name too large for buffer");
  if (n == 0) return Error();  // a null interface value
  message.Take(n);
  TypeId concrete = 0;
  if (Error error = ReadTypeSequence(concrete)) return error;
  return SkipBytes(message, [] { return "bad interface encoding: data length too large for buffer"; });
}

Error StreamReader::SkipValue(TypeId id, int depth) {
  if (depth > kMaxNestingDepth) return NestingTooDeep();
  MessageReader& message = message_;
  const WireType wire = ShapeOf(definitions_, id);
  switch (wire.shape) {
    case WireShape::kUint: {
      std::uint64_t ignored = 0;
      return message.ReadUint(ignored);
    }
    case WireShape::kComplex: {
      std::uint64_t ignored = 0;
      if (Error error = message.ReadUint(ignored)) return error;
      return message.ReadUint(ignored);
    }
    case WireShape::kCounted:
      return SkipBytes(message, [] { return "slice length too large"; });
    case WireShape::kInterface:
      return SkipInterface();
    case WireShape::kRecord:
      return SkipRecordBody(wire.definition.fields, depth);
    case WireShape::kSequence: {
      std::uint64_t count = 0;
      if (Error error = message.ReadUint(count)) return error;
      return SkipElements(count, wire.definition.slice_elem, depth);
    }
    case WireShape::kArray: {
      std::uint64_t count = 0;
      if (Error error = message.ReadUint(count)) return error;
      if (static_cast<std::int64_t>(count) != wire.definition.array_len)
        return FormatError("length mismatch in ignoreArray");
      return SkipElements(count, wire.definition.array_elem, depth);
    }
    case WireShape::kMap:
      return SkipMap(wire.definition.map_key, wire.definition.map_elem, depth);
    case WireShape::kSelfEncoded:
      return SkipBytes(
          message, [&] { return std::string(wire.self_encoding_name) + ": length too large for buffer"; });
    case WireShape::kUndefined:
    case WireShape::kNoKind:
      // Ruled out by SkipCheck before the value; reached only through bugs.
      return skips_.Check(id);
  }
  return Error();
}

Error StreamReader::SkipWholeValue(TypeId id) {
  if (Error error = skips_.Check(id)) return error;
  const WireType wire = ShapeOf(definitions_, id);
  if (wire.shape == WireShape::kRecord) return SkipRecordBody(wire.definition.fields, 0);
  std::uint64_t delta = 0;
  if (Error error = message_.ReadUint(delta)) return error;
  if (delta != 0) return FormatError("decode: corrupted data: non-zero delta for singleton");
  return SkipValue(id, 0);
}

}  // namespace fnrt::valuestream
