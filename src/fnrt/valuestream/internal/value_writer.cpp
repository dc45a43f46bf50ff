/*
 * Appends a value to a message level by walking the EncodePlan made for its type. WriteTopLevel
 * sends the definitions that are lacking, then the TypeId and the concrete value, and ends the
 * level. Encode switches on the kind and recurses through records, elements, map entries and
 * interface values, which append to the level passed down or, for an interface, to an inner one.
 * The first error goes straight back up and leaves the bytes already appended, so calls have to be
 * bracketed by StartCall and EndCall.
 */
#include "fnrt/valuestream/internal/value_writer.h"

#include <complex>
#include <cstdlib>
#include <string>

#include "fnrt/valuestream/wire.h"

namespace fnrt::valuestream {
namespace {

// `bits` is the width of one part, not of the pair: 32 selects two floats, which widen to double
// without loss, and any other width is read as two doubles.
std::complex<double> LoadComplex(const void* value, std::uint8_t bits) {
  if (bits == 32) {
    const auto& c = *static_cast<const std::complex<float>*>(value);
    return {c.real(), c.imag()};
  }
  return *static_cast<const std::complex<double>*>(value);
}

// Whether a field holding `value` is written: zero values are left out.
bool IsPresent(const EncodePlan& plan, const void* value) {
  const TypeInfo& type = *plan.type;
  switch (type.kind) {
    case Kind::kBool:
      return *static_cast<const bool*>(value);
    case Kind::kInt:
      return LoadSigned(value, type.bits) != 0;
    case Kind::kUint:
      return LoadUnsigned(value, type.bits) != 0;
    case Kind::kFloat:
      return LoadFloat(value, type.bits) != 0;  // -0.0 is left out, NaN is not
    case Kind::kComplex: {
      const std::complex<double> c = LoadComplex(value, type.bits);
      return c.real() != 0 || c.imag() != 0;
    }
    case Kind::kString:
      return !static_cast<const std::string*>(value)->empty();
    case Kind::kBytes:
      // Both byte types share one kind, so the flag has to pick the cast; Encode makes the same
      // choice.
      if (type.shared_bytes) return !static_cast<const base::SharedBytes*>(value)->empty();
      return !static_cast<const Bytes*>(value)->empty();
    case Kind::kList:
      return type.count(value) != 0;
    case Kind::kInterface:
      return !static_cast<const Interface*>(value)->is_null();
    case Kind::kSelfEncoding:
      return !type.is_zero(value);
    default:
      return true;  // records, arrays and maps that are not null
  }
}

}  // namespace

// Define ends the level after each definition it writes, so it runs while nothing of this value
// has been appended yet. Only then does the TypeId begin the value's own message.
Error ValueWriter::WriteTopLevel(EncodePlan& plan, const void* value) {
  MessageLevel& top = levels_.top();
  if (Error error = Define(plan, top)) return error;
  top.bytes.AppendUnsigned(TypeIdToWire(Registered(plan).id));
  if (Error error = EncodeConcrete(plan, value, top)) return error;
  return End(top);
}

const RegisteredType& ValueWriter::Registered(EncodePlan& plan) {
  // The plan keeps the pointer, so the registry is asked once per plan and must leave its entry in
  // place.
  if (plan.registered == nullptr) plan.registered = &types_.Lookup(*plan.type);
  return *plan.registered;
}

// Each definition is its own message at level 0, its own block inside an
// interface's concrete value. A definition is written once per stream, so
// the walk is skipped for good once nothing it wrote is left pending.
Error ValueWriter::DefineMissing(EncodePlan& plan, MessageLevel& level) {
  defined_.CollectMissing(Registered(plan), missing_);
  for (const RegisteredType* type : missing_) {
    if (definition_plan_ == nullptr) definition_plan_ = &plans_.For(TypeOf<TypeDefinition>());
    level.bytes.AppendUnsigned(DefinitionAnnouncementToWire(type->id));
    if (Error error = EncodeRecord(*definition_plan_, &*type->definition, level)) return error;
    // Marked before End because End settles what is pending: at level 0 it commits on success and
    // drops on failure. At an inner level the definition stays pending until a level 0 message
    // goes out, since it is lost if that message fails.
    defined_.AddPending(*type);
    if (Error error = End(level)) return error;
  }
  // Definitions still pending may yet be dropped, so the flag stays unset and the next value of
  // this type collects again.
  if (!defined_.HasPending()) plan.all_defined = true;
  return Error();
}

Error ValueWriter::EncodeRecord(const EncodePlan& plan, const void* record, MessageLevel& level) {
  if (plan.no_exported_fields)
    return FormatError("type " + PrintedName(*plan.type) + " has no exported fields");
  // All ones, so the unsigned subtraction wraps and field 0 gets delta 1. With ascending field
  // numbers no delta is 0, which leaves the 0 byte free to end the record.
  std::size_t previous = static_cast<std::size_t>(-1);
  for (const EncodePlan::Field& field : plan.fields) {
    const void* value = FollowPointers(field.slot.declared, field.access(const_cast<void*>(record)));
    // `previous` does not move for a field left out, so the next delta spans the gap: fields 0 and
    // 3 alone write deltas 1 and 3.
    if (value == nullptr || !IsPresent(*field.slot.plan, value)) continue;
    level.bytes.AppendUnsigned(field.number - previous);
    previous = field.number;
    if (Error error = Encode(*field.slot.plan, value, level)) return error;
  }
  level.bytes.AppendByte(0);
  return Error();
}

// Elements carry no number, only their position, so zero values are written too: a list {0, 5, 0}
// writes the count 3 and three values.
Error ValueWriter::EncodeElements(const EncodePlan& plan, const void* list, std::size_t count,
                                  MessageLevel& level) {
  level.bytes.AppendUnsigned(count);
  for (std::size_t i = 0; i < count; ++i) {
    const void* element = FollowPointers(plan.elem.declared, plan.type->element(const_cast<void*>(list), i));
    if (element == nullptr) return FormatError("encodeArray: nil element");
    if (Error error = Encode(*plan.elem.plan, element, level)) return error;
  }
  return Error();
}

Error ValueWriter::EncodeMap(const EncodePlan& plan, const void* map, MessageLevel& level) {
  // The count goes out before the entries are visited, so the map must not change in between.
  level.bytes.AppendUnsigned(plan.type->count(map));
  struct Visit {
    ValueWriter& writer;
    const EncodePlan& plan;
    MessageLevel& level;
    Error error;
  } visit{*this, plan, level, Error()};
  plan.type->for_each_entry(map, &visit, [](void* ctx, const void* key, const void* elem) {
    auto& v = *static_cast<Visit*>(ctx);
    key = FollowPointers(v.plan.key.declared, key);
    elem = FollowPointers(v.plan.elem.declared, elem);
    if (key == nullptr || elem == nullptr) {
      v.error = FormatError("encodeReflectValue: nil element");
      return false;
    }
    v.error = v.writer.Encode(*v.plan.key.plan, key, v.level);
    if (!v.error) v.error = v.writer.Encode(*v.plan.elem.plan, elem, v.level);
    // False has to stop the walk at the first failure, because a further entry would overwrite the
    // error.
    return !v.error;
  });
  return visit.error;
}

Error ValueWriter::Encode(const EncodePlan& plan, const void* value, MessageLevel& level) {
  const TypeInfo& type = *plan.type;
  WriteBuffer& out = level.bytes;
  switch (type.kind) {
    case Kind::kBool:
      out.AppendUnsigned(*static_cast<const bool*>(value) ? 1 : 0);
      return Error();
    case Kind::kInt:
      out.AppendSigned(LoadSigned(value, type.bits));
      return Error();
    case Kind::kUint:
      out.AppendUnsigned(LoadUnsigned(value, type.bits));
      return Error();
    case Kind::kFloat:
      out.AppendFloat(LoadFloat(value, type.bits));
      return Error();
    case Kind::kComplex: {
      const std::complex<double> c = LoadComplex(value, type.bits);
      out.AppendFloat(c.real());
      out.AppendFloat(c.imag());
      return Error();
    }
    case Kind::kString:
      out.AppendCounted(*static_cast<const std::string*>(value));
      return Error();
    case Kind::kBytes: {
      const std::span<const std::uint8_t> bytes =
          type.shared_bytes ? static_cast<const base::SharedBytes*>(value)->span()
                            : std::span<const std::uint8_t>(*static_cast<const Bytes*>(value));
      // A level has one slot for an external run and only level 0 uses it; shorter runs, later
      // runs and those at inner levels are copied.
      if (bytes.size() >= kExternalBytesMin && level.depth == 0 && level.external.empty()) {
        // Written from where it lies when the message goes out (the value
        // outlives the write), not copied into the message first.
        out.AppendUnsigned(bytes.size());
        level.external = bytes;
        // Taken after the count is appended, so it marks where the run belongs: with 40 bytes
        // buffered by then, those 40 precede the run and whatever is appended later follows it.
        level.external_at = out.size();
        return Error();
      }
      out.AppendCounted(bytes.data(), bytes.size());
      return Error();
    }
    case Kind::kRecord:
      return EncodeRecord(plan, value, level);
    case Kind::kList:
      return EncodeElements(plan, value, type.count(value), level);
    case Kind::kArray:
      return EncodeElements(plan, value, type.length, level);
    case Kind::kMap:
      return EncodeMap(plan, value, level);
    case Kind::kInterface:
      return EncodeInterface(*static_cast<const Interface*>(value), level);
    case Kind::kSelfEncoding: {
      // One scratch buffer serves every self-encoding value, so its bytes must be copied out
      // before the next one is encoded.
      self_encoded_.clear();
      if (Error error = type.encode_self(value, self_encoded_)) return error;
      out.AppendCounted(self_encoded_.data(), self_encoded_.size());
      return Error();
    }
    case Kind::kPointer:
      break;  // plans are made for pointed-to types only
  }
  std::abort();
}

// Does not ask IsPresent, so a top-level or interface value of zero is still written in full: an
// integer 0 gives the 0 byte and then the encoded 0.
Error ValueWriter::EncodeConcrete(const EncodePlan& plan, const void* value, MessageLevel& level) {
  if (plan.type->kind == Kind::kRecord) return EncodeRecord(plan, value, level);
  level.bytes.AppendByte(0);
  return Encode(plan, value, level);
}

Error ValueWriter::EncodeInterface(const Interface& interface, MessageLevel& level) {
  if (interface.is_null()) {
    level.bytes.AppendUnsigned(0);  // the empty name
    return Error();
  }
  const TypeInfo& declared = *interface.type();
  // An interface may have a type and yet lead to a null pointer at some level; that has no
  // encoding and is refused before the name is appended.
  const void* value = interface.value() == nullptr ? nullptr : FollowPointers(&declared, interface.value());
  if (value == nullptr) {
    return FormatError("cannot encode nil pointer of type " + PrintedName(declared) + " inside interface");
  }
  EncodePlan& plan = plans_.For(Dereferenced(declared));
  // Only a found name stays in the plan. After a failed lookup the field is still empty, so a type
  // registered later is picked up.
  if (!plan.interface_name) {
    plan.interface_name = names_.NameOf(*plan.type);
    if (!plan.interface_name)
      return FormatError("type not registered for interface: " + PrintedName(*plan.type));
  }
  level.bytes.AppendCounted(*plan.interface_name);
  if (Error error = Define(plan, level)) return error;
  level.bytes.AppendUnsigned(TypeIdToWire(Registered(plan).id));

  // The value's length must precede its bytes and is known only once it is encoded, hence a level
  // of its own.
  MessageLevel& inner = levels_.StartInner(level);
  if (Error error = EncodeConcrete(plan, value, inner)) return error;
  if (inner.split) {
    (void)levels_.End(inner);  // the rest as the last block; cannot fail inside a value
    level.bytes.AppendCounted(inner.blocks);
  } else {
    level.bytes.AppendCounted(inner.bytes);
  }
  return Error();
}

}  // namespace fnrt::valuestream
