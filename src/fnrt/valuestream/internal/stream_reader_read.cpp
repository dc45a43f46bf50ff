// Reading values into local storage by their match plans.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <limits>
#include <optional>
#include <string>

#include "fnrt/valuestream/internal/stream_reader.h"
#include "fnrt/valuestream/nesting_limit.h"
#include "fnrt/valuestream/wire.h"

namespace fnrt::valuestream {

namespace {

// The trail is a chain from the innermost part outward through the outer links, and it is joined
// into text here, once a value has been refused. An element of a field Xs gives: value for
// "element of Xs" out of range.
Error OutOfRange(const NameTrail& name) {
  std::string text = "value for \"";
  for (const NameTrail* t = &name; t != nullptr; t = t->outer) text += t->text;
  text += "\" out of range";
  return PlainError(text);
}

Error ReadSigned(MessageReader& message, const TypeInfo& type, void* target, const NameTrail& name) {
  std::int64_t v = 0;
  if (Error error = message.ReadInt(v)) return error;
  if (type.bits < 64) {
    // For 8 bits max is 127 and the lower bound -max - 1 is -128. A 64-bit target skips this
    // block: every int64 fits it, and computing max by this formula would overflow.
    const std::int64_t max = (std::int64_t{1} << (type.bits - 1)) - 1;
    if (v > max || v < -max - 1) return OutOfRange(name);
  }
  StoreSigned(target, type.bits, v);
  return Error();
}

Error ReadUnsigned(MessageReader& message, const TypeInfo& type, void* target, const NameTrail& name) {
  std::uint64_t v = 0;
  if (Error error = message.ReadUint(v)) return error;
  // For 8 bits the largest value let through is 255. The width test has to come first, because
  // shifting a 64-bit one by 64 places is undefined.
  if (type.bits < 64 && v > (std::uint64_t{1} << type.bits) - 1) return OutOfRange(name);
  StoreUnsigned(target, type.bits, v);
  return Error();
}

Error ReadDouble(MessageReader& message, double& value) {
  std::uint64_t u = 0;
  if (Error error = message.ReadUint(u)) return error;
  // Floating-point values travel as unsigned integers, so the number read here is a wire form to
  // convert, not the value itself.
  value = FloatFromWire(u);
  return Error();
}

// A 64-bit value that a 32-bit float cannot hold is refused like a narrow
// integer out of range, rather than silently becoming an infinity.
bool FitsFloat(double v) { return !std::isfinite(v) || std::fabs(v) <= FLT_MAX; }

Error ReadFloat(MessageReader& message, const TypeInfo& type, void* target, const NameTrail& name) {
  double v = 0;
  if (Error error = ReadDouble(message, v)) return error;
  // Infinities and NaN pass this test and are stored in a 32-bit target, while a finite 1e39 is
  // refused.
  if (type.bits == 32 && !FitsFloat(v)) return OutOfRange(name);
  StoreFloat(target, type.bits, v);
  return Error();
}

Error ReadComplex(MessageReader& message, const TypeInfo& type, void* target, const NameTrail& name) {
  double re = 0;
  double im = 0;
  if (Error error = ReadDouble(message, re)) return error;
  if (Error error = ReadDouble(message, im)) return error;
  if (type.bits == 32) {
    // Both parts are read and checked before either is stored, so a refusal leaves the target as
    // it was.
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
  // ReadCount reports trouble in two ways: an Error, or accepted being false for a count that was
  // refused. Both must be checked before n is passed to Take.
  if (Error error = message.ReadCount(n, accepted)) return error;
  // The failed count is not kept, so the text shows 0 in its place.
  if (!accepted) return FormatError("bad " + PrintedName(type) + " slice length: 0");
  const std::span<const std::uint8_t> bytes = message.Take(n);
  if (type.kind == Kind::kString) {
    static_cast<std::string*>(target)->assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  } else if (type.shared_bytes) {
    // A view of the message's storage, which the value keeps alive.
    *static_cast<base::SharedBytes*>(target) =
        base::SharedBytes(message.keeper(), bytes.data(), bytes.size());
  } else {
    static_cast<Bytes*>(target)->assign(bytes.begin(), bytes.end());
  }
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
  // The type's own decoder gets just the n counted bytes, and its error is returned unchanged.
  return type.decode_self(target, message.Take(n));
}

Error ElementsBeyondInput(std::uint64_t count) {
  return FormatError("decoding array or slice: length exceeds input size (" + std::to_string(count) +
                     " elements)");
}

}  // namespace

// Reads a value that is not a field of a record: a record starts straight with its field deltas,
// while any other kind has a zero delta in front. The kind is tested after the pointers are
// followed, so a pointer to a record also takes the record path. ReadInterface uses this for its
// concrete value.
Error StreamReader::ReadWholeValue(const DecodePlan& plan, void* target, int depth) {
  // Pointers in front of the value are followed, getting storage where null.
  const DecodePlan* p = &plan;
  while (p->local->kind == Kind::kPointer) {
    target = p->local->ensure_target(target);
    p = p->elem;
  }
  if (p->local->kind == Kind::kRecord) return ReadRecordBody(*p, target, depth);
  std::uint64_t delta = 0;
  if (Error error = message_.ReadUint(delta)) return error;
  if (delta != 0) return FormatError("decode: corrupted data: non-zero delta for singleton");
  // No field names this value, so an out-of-range error shows the spelling of its type instead.
  const NameTrail name{p->local->spelling};
  return ReadInto(*p, target, name, depth);
}

// Walks two rising sequences side by side, the field numbers on the wire and the steps of the
// plan, so the steps are gone through once. A field with a step is read into the record, and one
// without is skipped by its wire type. Fields that the message does not carry keep what the record
// already held. The body ends at a zero delta or at the end of the message.
Error StreamReader::ReadRecordBody(const DecodePlan& plan, void* record, int depth) {
  if (depth > kMaxNestingDepth) return NestingTooDeep();
  const std::size_t field_count = plan.field_count;
  const FieldStep* step = plan.steps.data();
  const FieldStep* const steps_end = step + plan.steps.size();
  RecordView layout;  // of the wire record, found at the first field to skip
  std::optional<RecordView::Cursor> unmatched;
  std::uint64_t field = std::numeric_limits<std::uint64_t>::max();  // -1: before the first field
  while (message_.remaining() > 0) {
    std::uint64_t delta = 0;
    if (Error error = message_.ReadUint(delta)) return error;
    if (static_cast<std::int64_t>(delta) < 0) return FormatError("decode: corrupted data: negative delta");
    if (delta == 0) break;
    // Unsigned wraparound makes this hold for the first field too. With three fields and field at
    // its starting maximum, the right side is 3, so deltas 1 to 3 reach fields 0 to 2. Once field
    // is 2 the right side is 0 and any further nonzero delta is refused, as it is from the start
    // for a record without fields.
    if (delta > field_count - 1 - field) return FormatError("bad data: field numbers out of bounds");
    field += delta;
    // Field numbers only grow, and so does the step they are looked up in.
    while (step != steps_end && step->number < field) ++step;
    if (step != steps_end && step->number == field) {
      const NameTrail name{step->field->name};
      if (Error error = ReadInto(*step->plan, step->field->access(record), name, depth + 1)) return error;
    } else {
      // The layout is looked up at most once per record body, and not at all when every field
      // received has a step. Later unmatched fields reuse the cursor, with a larger number each
      // time.
      if (!unmatched) {
        layout = FindRecordLayout(definitions_, plan.wire).layout;
        unmatched.emplace(layout);
      }
      if (Error error = SkipValue(unmatched->At(field).id, depth + 1)) return error;
    }
  }
  return Error();
}

// Reads a value with no delta in front, choosing the reader by the local kind. Nested fields,
// elements and keys come back through here one level deeper, so this depth test bounds the
// recursion. The name is passed along for error texts and does not affect reading.
Error StreamReader::ReadInto(const DecodePlan& plan, void* target, const NameTrail& name, int depth) {
  if (depth > kMaxNestingDepth) return NestingTooDeep();
  const TypeInfo& type = *plan.local;
  switch (type.kind) {
    case Kind::kBool: {
      // Any nonzero number reads as true, not just 1.
      std::uint64_t v = 0;
      if (Error error = message_.ReadUint(v)) return error;
      *static_cast<bool*>(target) = v != 0;
      return Error();
    }
    case Kind::kInt:
      return ReadSigned(message_, type, target, name);
    case Kind::kUint:
      return ReadUnsigned(message_, type, target, name);
    case Kind::kFloat:
      return ReadFloat(message_, type, target, name);
    case Kind::kComplex:
      return ReadComplex(message_, type, target, name);
    case Kind::kString:
    case Kind::kBytes:
      return ReadText(message_, type, target);
    case Kind::kRecord:
      return ReadRecordBody(plan, target, depth);
    case Kind::kList:
      return ReadList(plan, target, name, depth);
    case Kind::kArray:
      return ReadArray(plan, target, name, depth);
    case Kind::kMap:
      return ReadMap(plan, target, name, depth);
    case Kind::kPointer:
      // A pointer takes no bytes and adds no nesting level: ensure_target supplies the storage and
      // the value is read into it at the same depth.
      return ReadInto(*plan.elem, type.ensure_target(target), name, depth);
    case Kind::kInterface:
      return ReadInterface(target, depth);
    case Kind::kSelfEncoding:
      return ReadSelfEncoded(message_, type, target);
  }
  return Error();
}

// Elements of a list travel one after another; every element takes at least
// one byte, so a count beyond the remaining bytes is refused before any
// storage is made for it, and the list grows as elements are actually read.
// The elements may take at most as many local bytes as the message limit.
Error StreamReader::ReadList(const DecodePlan& plan, void* target, const NameTrail& name, int depth) {
  const TypeInfo& list = *plan.local;
  const TypeInfo& elem = list.elem();
  std::uint64_t count = 0;
  if (Error error = message_.ReadUint(count)) return error;
  // Dividing the limit avoids the overflow that count * elem.size could run into, and the size
  // test in front prevents a division by zero.
  if (elem.size != 0 && count > kMessageBodyLimit / elem.size) {
    return FormatError(PrintedName(elem) + " slice too big: " + std::to_string(count) + " elements of " +
                       std::to_string(elem.size) + " bytes");
  }
  if (count > message_.remaining()) return ElementsBeyondInput(count);
  // The list is emptied before any element is read, so a count of 0 leaves it empty.
  list.resize(target, 0);
  std::size_t allocated = 0;
  const NameTrail elem_name{"element of ", &name};
  for (std::size_t i = 0; i < count; ++i) {
    // The earlier check allows for one byte per element, but the elements read so far may have
    // taken more. Without this test, record elements would read as empty at the end of the
    // message.
    if (message_.remaining() == 0) return ElementsBeyondInput(count);
    if (i == allocated) {
      // A count of 20 grows the list to 8, 16 and then 20, so its size is exact once the last
      // element is reached. After a failure it may hold more elements than were read.
      allocated = std::min<std::size_t>(count, std::max<std::size_t>(8, 2 * allocated));
      list.resize(target, allocated);
    }
    if (Error error = ReadInto(*plan.elem, list.element(target, i), elem_name, depth + 1)) return error;
  }
  return Error();
}

Error StreamReader::ReadArray(const DecodePlan& plan, void* target, const NameTrail& name, int depth) {
  const TypeInfo& array = *plan.local;
  std::uint64_t count = 0;
  if (Error error = message_.ReadUint(count)) return error;
  // The local array has a fixed length, so a shorter count is refused as well as a longer one,
  // before any element is touched.
  if (count != array.length) return FormatError("length mismatch in decodeArray");
  const NameTrail elem_name{"element of ", &name};
  for (std::size_t i = 0; i < array.length; ++i) {
    if (message_.remaining() == 0) return ElementsBeyondInput(count);
    if (Error error = ReadInto(*plan.elem, array.element(target, i), elem_name, depth + 1)) return error;
  }
  return Error();
}

// Every entry a conforming encoder writes takes at least one byte, so the
// entry count can only announce as many entries as bytes remain: an entry
// that would start at the end of the message ends the map with EndOfStream,
// however large the count (a record key would otherwise read as empty there).
Error StreamReader::ReadMap(const DecodePlan& plan, void* target, const NameTrail& name, int depth) {
  std::uint64_t count = 0;
  if (Error error = message_.ReadUint(count)) return error;
  // The fill callback captures nothing, so this struct carries the reader, plan, name and depth to
  // it through the context pointer. It lives on this stack frame and is valid for the duration of
  // the loop.
  struct Entry {
    StreamReader& reader;
    const DecodePlan& plan;
    const NameTrail& name;
    int depth;
  } entry{*this, plan, name, depth};
  const auto fill = [](void* ctx, void* key, void* value) -> Error {
    auto& e = *static_cast<Entry*>(ctx);
    const NameTrail key_name{"key of ", &e.name};
    // The key comes before its element on the wire, so this order is fixed.
    if (Error error = e.reader.ReadInto(*e.plan.key, key, key_name, e.depth + 1)) return error;
    const NameTrail elem_name{"element of ", &e.name};
    return e.reader.ReadInto(*e.plan.elem, value, elem_name, e.depth + 1);
  };
  for (std::uint64_t i = 0; i < count; ++i) {
    if (message_.remaining() == 0) return EndOfStream();
    if (Error error = plan.local->insert_entry(target, &entry, fill)) return error;
  }
  return Error();
}

// The parts arrive in a fixed order: name, type definitions with the concrete TypeId, data length,
// value. Each read starts where the previous one stopped, so none can be moved or left out.
Error StreamReader::ReadInterface(void* target, int depth) {
  auto& value = *static_cast<Interface*>(target);
  std::size_t n = 0;
  bool accepted = false;
  if (Error error = message_.ReadCount(n, accepted)) return error;
  if (!accepted) return FormatError("bad interface encoding: name too large for buffer");
  // An empty name stands for a null interface value and nothing follows it, so the target is
  // cleared and reading stops here.
  if (n == 0) {
    value = Interface();
    return Error();
  }
  const std::span<const std::uint8_t> name_bytes = message_.Take(n);
  const std::string name(name_bytes.begin(), name_bytes.end());
  const TypeInfo* type = names_.TypeNamed(name);
  if (type == nullptr || type->make == nullptr) {
    return FormatError("name not registered for interface: \"" + name + "\"");
  }
  TypeId concrete = 0;
  if (Error error = ReadTypeSequence(concrete)) return error;
  const DecodePlan* plan = nullptr;
  // The plan matches the registered local type with the type id the sender gave, so the two may
  // differ in their fields.
  if (Error error = plans_.Prepare(*type, concrete, false, plan)) return error;
  std::size_t data = 0;
  // The length is only checked for acceptance here; SkipInterface is what uses it to jump over the
  // value.
  if (Error error = message_.ReadCount(data, accepted)) return error;
  if (!accepted) return FormatError("bad interface encoding: data length too large for buffer");
  std::shared_ptr<void> made = type->make();
  if (Error error = ReadWholeValue(*plan, made.get(), depth + 1)) return error;
  // The target is replaced only after the whole value has been read, so a failure on the way
  // leaves the old interface value in place.
  value = Interface(type, std::move(made));
  return Error();
}

}  // namespace fnrt::valuestream
