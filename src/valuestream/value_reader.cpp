#include "valuestream/value_reader.h"

#include <bit>
#include <cfloat>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <string>

#include "valuestream/definition_receiver.h"
#include "valuestream/nesting_limit.h"
#include "valuestream/value_skipper.h"

namespace valuestream {
namespace {

// The name that an out-of-range error shows: a field name, with "element of "
// or "key of " in front for every list, array or map level below the field.
struct NameTrail {
  std::string_view text;
  const NameTrail* outer = nullptr;
};

Error OutOfRange(const NameTrail& name) {
  std::string text = "value for \"";
  for (const NameTrail* t = &name; t != nullptr; t = t->outer) text += t->text;
  text += "\" out of range";
  return PlainError(text);
}

template <class T>
void Store(void* target, T value) {
  std::memcpy(target, &value, sizeof value);
}

Error ReadInto(DecoderState& state, const DecodePlan& plan, void* target, const NameTrail& name, int depth);

Error ReadSigned(MessageReader& message, const TypeInfo& type, void* target, const NameTrail& name) {
  std::int64_t v = 0;
  if (Error error = message.ReadInt(v)) return error;
  if (type.bits < 64) {
    const std::int64_t max = (std::int64_t{1} << (type.bits - 1)) - 1;
    if (v > max || v < -max - 1) return OutOfRange(name);
  }
  switch (type.bits) {
    case 8:
      Store(target, static_cast<std::int8_t>(v));
      break;
    case 16:
      Store(target, static_cast<std::int16_t>(v));
      break;
    case 32:
      Store(target, static_cast<std::int32_t>(v));
      break;
    default:
      Store(target, v);
      break;
  }
  return Error();
}

Error ReadUnsigned(MessageReader& message, const TypeInfo& type, void* target, const NameTrail& name) {
  std::uint64_t v = 0;
  if (Error error = message.ReadUint(v)) return error;
  if (type.bits < 64 && v > (std::uint64_t{1} << type.bits) - 1) return OutOfRange(name);
  switch (type.bits) {
    case 8:
      Store(target, static_cast<std::uint8_t>(v));
      break;
    case 16:
      Store(target, static_cast<std::uint16_t>(v));
      break;
    case 32:
      Store(target, static_cast<std::uint32_t>(v));
      break;
    default:
      Store(target, v);
      break;
  }
  return Error();
}

// A floating-point value travels as its IEEE bits with the bytes reversed.
Error ReadDouble(MessageReader& message, double& value) {
  std::uint64_t u = 0;
  if (Error error = message.ReadUint(u)) return error;
  value = std::bit_cast<double>(__builtin_bswap64(u));
  return Error();
}

// A 64-bit value that a 32-bit float cannot hold is refused like a narrow
// integer out of range, rather than silently becoming an infinity.
bool FitsFloat(double v) { return !std::isfinite(v) || std::fabs(v) <= FLT_MAX; }

Error ReadFloat(MessageReader& message, const TypeInfo& type, void* target, const NameTrail& name) {
  double v = 0;
  if (Error error = ReadDouble(message, v)) return error;
  if (type.bits == 32) {
    if (!FitsFloat(v)) return OutOfRange(name);
    Store(target, static_cast<float>(v));
  } else {
    Store(target, v);
  }
  return Error();
}

Error ReadComplex(MessageReader& message, const TypeInfo& type, void* target, const NameTrail& name) {
  double re = 0;
  double im = 0;
  if (Error error = ReadDouble(message, re)) return error;
  if (Error error = ReadDouble(message, im)) return error;
  if (type.bits == 32) {
    if (!FitsFloat(re) || !FitsFloat(im)) return OutOfRange(name);
    *static_cast<std::complex<float>*>(target) = {static_cast<float>(re), static_cast<float>(im)};
  } else {
    *static_cast<std::complex<double>*>(target) = {re, im};
  }
  return Error();
}

Error ReadText(MessageReader& message, const TypeInfo& type, void* target) {
  std::size_t n = 0;
  bool accepted = false;
  if (Error error = message.ReadCount(n, accepted)) return error;
  // The failed count is not kept, so the text shows 0 in its place.
  if (!accepted) return FormatError("bad " + PrintedName(type) + " slice length: 0");
  const std::span<const std::uint8_t> bytes = message.Take(n);
  if (type.kind == Kind::kString) {
    static_cast<std::string*>(target)->assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else {
    static_cast<Bytes*>(target)->assign(bytes.begin(), bytes.end());
  }
  return Error();
}

// Elements of a list travel one after another; every element takes at least
// one byte, so a count beyond the remaining bytes is refused before any
// storage is made for it, and the list grows as elements are actually read.
Error ReadList(DecoderState& state, const DecodePlan& plan, void* target, const NameTrail& name, int depth) {
  const TypeInfo& list = *plan.local;
  const TypeInfo& elem = list.elem();
  std::uint64_t count = 0;
  if (Error error = state.message.ReadUint(count)) return error;
  constexpr std::uint64_t kMaxListBytes = std::uint64_t{1} << 30;
  if (elem.size != 0 && count > kMaxListBytes / elem.size) {
    return FormatError(PrintedName(elem) + " slice too big: " + std::to_string(count) + " elements of " +
                       std::to_string(elem.size) + " bytes");
  }
  const auto too_short = [&] {
    return FormatError("decoding array or slice: length exceeds input size (" + std::to_string(count) +
                       " elements)");
  };
  if (count > state.message.remaining()) return too_short();
  list.resize(target, 0);
  std::size_t allocated = 0;
  const NameTrail elem_name{"element of ", &name};
  for (std::size_t i = 0; i < count; ++i) {
    if (state.message.remaining() == 0) return too_short();
    if (i == allocated) {
      allocated = std::min<std::size_t>(count, std::max<std::size_t>(8, 2 * allocated));
      list.resize(target, allocated);
    }
    if (Error error = ReadInto(state, *plan.elem, list.element(target, i), elem_name, depth + 1))
      return error;
  }
  return Error();
}

Error ReadArray(DecoderState& state, const DecodePlan& plan, void* target, const NameTrail& name, int depth) {
  const TypeInfo& array = *plan.local;
  std::uint64_t count = 0;
  if (Error error = state.message.ReadUint(count)) return error;
  if (count != array.length) return FormatError("length mismatch in decodeArray");
  const NameTrail elem_name{"element of ", &name};
  for (std::size_t i = 0; i < array.length; ++i) {
    if (state.message.remaining() == 0) {
      return FormatError("decoding array or slice: length exceeds input size (" + std::to_string(count) +
                         " elements)");
    }
    if (Error error = ReadInto(state, *plan.elem, array.element(target, i), elem_name, depth + 1))
      return error;
  }
  return Error();
}

struct MapEntryReader {
  DecoderState& state;
  const DecodePlan& plan;
  const NameTrail& name;
  int depth;
};

Error FillMapEntry(void* ctx, void* key, void* value) {
  auto& r = *static_cast<MapEntryReader*>(ctx);
  const NameTrail key_name{"key of ", &r.name};
  if (Error error = ReadInto(r.state, *r.plan.key, key, key_name, r.depth + 1)) return error;
  const NameTrail elem_name{"element of ", &r.name};
  return ReadInto(r.state, *r.plan.elem, value, elem_name, r.depth + 1);
}

// Every entry a conforming encoder writes takes at least one byte, so the
// entry count can only announce as many entries as bytes remain: an entry
// that would start at the end of the message ends the map with EndOfStream,
// however large the count (a record key would otherwise read as empty there).
Error ReadMap(DecoderState& state, const DecodePlan& plan, void* target, const NameTrail& name, int depth) {
  std::uint64_t count = 0;
  if (Error error = state.message.ReadUint(count)) return error;
  MapEntryReader reader{state, plan, name, depth};
  for (std::uint64_t i = 0; i < count; ++i) {
    if (state.message.remaining() == 0) return EndOfStream();
    if (Error error = plan.local->insert_entry(target, &reader, &FillMapEntry)) return error;
  }
  return Error();
}

Error ReadInterface(DecoderState& state, void* target, int depth) {
  auto& value = *static_cast<Interface*>(target);
  std::size_t n = 0;
  bool accepted = false;
  if (Error error = state.message.ReadCount(n, accepted)) return error;
  if (!accepted) return FormatError("bad interface encoding: name too large for buffer");
  if (n == 0) {
    value = Interface();
    return Error();
  }
  const std::span<const std::uint8_t> name_bytes = state.message.Take(n);
  const std::string name(name_bytes.begin(), name_bytes.end());
  const TypeInfo* type = state.names.TypeNamed(name);
  if (type == nullptr || type->make == nullptr) {
    return FormatError("name not registered for interface: \"" + name + "\"");
  }
  TypeId concrete = 0;
  if (Error error = ReadTypeSequence(state, concrete)) return error;
  const DecodePlan* plan = nullptr;
  if (Error error = state.plans.Prepare(*type, concrete, false, plan)) return error;
  std::size_t data = 0;
  if (Error error = state.message.ReadCount(data, accepted)) return error;
  if (!accepted) return FormatError("bad interface encoding: data length too large for buffer");
  std::shared_ptr<void> made = type->make();
  if (Error error = ReadWholeValue(state, *plan, made.get(), depth + 1)) return error;
  value = Interface(type, std::move(made));
  return Error();
}

Error ReadSelfEncoded(MessageReader& message, const TypeInfo& type, void* target) {
  std::size_t n = 0;
  bool accepted = false;
  if (Error error = message.ReadCount(n, accepted)) return error;
  if (!accepted) {
    const char* kind = type.form == SelfEncodingForm::kEncoder ? "encoder" : "binary marshaler";
    return FormatError(std::string(kind) + ": length too large for buffer");
  }
  return type.decode_self(target, message.Take(n));
}

Error ReadInto(DecoderState& state, const DecodePlan& plan, void* target, const NameTrail& name, int depth) {
  if (depth > kMaxNestingDepth) return NestingTooDeep();
  const TypeInfo& type = *plan.local;
  MessageReader& message = state.message;
  switch (type.kind) {
    case Kind::kBool: {
      std::uint64_t v = 0;
      if (Error error = message.ReadUint(v)) return error;
      *static_cast<bool*>(target) = v != 0;
      return Error();
    }
    case Kind::kInt:
      return ReadSigned(message, type, target, name);
    case Kind::kUint:
      return ReadUnsigned(message, type, target, name);
    case Kind::kFloat:
      return ReadFloat(message, type, target, name);
    case Kind::kComplex:
      return ReadComplex(message, type, target, name);
    case Kind::kString:
    case Kind::kBytes:
      return ReadText(message, type, target);
    case Kind::kRecord:
      return ReadRecordBody(state, plan, target, depth);
    case Kind::kList:
      return ReadList(state, plan, target, name, depth);
    case Kind::kArray:
      return ReadArray(state, plan, target, name, depth);
    case Kind::kMap:
      return ReadMap(state, plan, target, name, depth);
    case Kind::kPointer:
      return ReadInto(state, *plan.elem, type.ensure_target(target), name, depth);
    case Kind::kInterface:
      return ReadInterface(state, target, depth);
    case Kind::kSelfEncoding:
      return ReadSelfEncoded(message, type, target);
  }
  return Error();
}

}  // namespace

Error ReadRecordBody(DecoderState& state, const DecodePlan& plan, void* record, int depth) {
  if (depth > kMaxNestingDepth) return NestingTooDeep();
  MessageReader& message = state.message;
  const std::size_t field_count = plan.fields.size();
  std::uint64_t field = std::numeric_limits<std::uint64_t>::max();  // -1: before the first field
  while (message.remaining() > 0) {
    std::uint64_t delta = 0;
    if (Error error = message.ReadUint(delta)) return error;
    if (static_cast<std::int64_t>(delta) < 0) return FormatError("decode: corrupted data: negative delta");
    if (delta == 0) break;
    if (delta > field_count - 1 - field) return FormatError("bad data: field numbers out of bounds");
    field += delta;
    const FieldStep& step = plan.fields[field];
    if (step.plan != nullptr) {
      const NameTrail name{step.name};
      if (Error error = ReadInto(state, *step.plan, step.access(record), name, depth + 1)) return error;
    } else if (Error error = SkipValue(state, step.wire, depth + 1)) {
      return error;
    }
  }
  return Error();
}

Error ReadWholeValue(DecoderState& state, const DecodePlan& plan, void* target, int depth) {
  // Pointers in front of the value are followed, getting storage where null.
  const DecodePlan* p = &plan;
  while (p->local->kind == Kind::kPointer) {
    target = p->local->ensure_target(target);
    p = p->elem;
  }
  if (p->local->kind == Kind::kRecord) return ReadRecordBody(state, *p, target, depth);
  std::uint64_t delta = 0;
  if (Error error = state.message.ReadUint(delta)) return error;
  if (delta != 0) return FormatError("decode: corrupted data: non-zero delta for singleton");
  const NameTrail name{p->local->spelling};
  return ReadInto(state, *p, target, name, depth);
}

}  // namespace valuestream
