#include "valuestream/encoder.h"

#include <algorithm>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "valuestream/internal/write_buffer.h"

namespace valuestream {
namespace {

// Buffers that one unusually large message made bigger than this are given
// back after the call, so a connection does not keep them for its lifetime.
constexpr std::size_t kKeptBufferCapacity = 64 * 1024;

// Follows every pointer level of a value of `type`; null when any level is null.
const void* Follow(const TypeInfo* type, const void* value) {
  while (type->kind == Kind::kPointer) {
    value = type->target(value);
    if (value == nullptr) return nullptr;
    type = &type->elem();
  }
  return value;
}

std::int64_t ReadSigned(const void* value, std::uint8_t bits) {
  switch (bits) {
    case 8:
      return *static_cast<const std::int8_t*>(value);
    case 16:
      return *static_cast<const std::int16_t*>(value);
    case 32:
      return *static_cast<const std::int32_t*>(value);
    default:
      return *static_cast<const std::int64_t*>(value);
  }
}

std::uint64_t ReadUnsigned(const void* value, std::uint8_t bits) {
  switch (bits) {
    case 8:
      return *static_cast<const std::uint8_t*>(value);
    case 16:
      return *static_cast<const std::uint16_t*>(value);
    case 32:
      return *static_cast<const std::uint32_t*>(value);
    default:
      return *static_cast<const std::uint64_t*>(value);
  }
}

double ReadFloat(const void* value, std::uint8_t bits) {
  return bits == 32 ? static_cast<double>(*static_cast<const float*>(value))
                    : *static_cast<const double*>(value);
}

std::complex<double> ReadComplex(const void* value, std::uint8_t bits) {
  if (bits == 32) {
    const auto& c = *static_cast<const std::complex<float>*>(value);
    return {c.real(), c.imag()};
  }
  return *static_cast<const std::complex<double>*>(value);
}

}  // namespace

struct StreamEncoder::State {
  struct Plan;

  // Where a value sits inside another: its declared type (pointers included)
  // and the plan of the type it finally points to.
  struct Slot {
    const TypeInfo* declared = nullptr;
    Plan* plan = nullptr;
  };

  // What encoding a type needs, compiled on its first use on this encoder.
  struct Plan {
    const TypeInfo* type = nullptr;  // pointers removed
    struct Field {
      std::size_t number;
      void* (*access)(void*);
      Slot slot;
    };
    std::vector<Field> fields;                   // records: the sendable fields
    bool no_exported_fields = false;             // records with fields, none of them sendable
    Slot elem;                                   // lists, arrays, maps
    Slot key;                                    // maps
    const RegisteredType* registered = nullptr;  // looked up when first needed
    bool all_defined = false;                    // it and all it reaches are defined here
    std::optional<std::string> interface_name;   // once found in the NameRegistry
  };

  // One level of message assembly. Level 0 is the message itself; level n+1
  // holds the concrete value of an interface value written at level n. When
  // definitions must be written inside level n+1, its bytes become counted
  // blocks gathered in `blocks`.
  struct Level {
    explicit Level(std::size_t d) : depth(d) {}
    std::size_t depth;
    WriteBuffer bytes;
    WriteBuffer blocks;
    bool split = false;
  };

  State(ByteSink& s, TypeRegistry& t, const NameRegistry& n) : sink(s), types(t), names(n) {
    levels.emplace_back(0);
  }

  ByteSink& sink;
  TypeRegistry& types;
  const NameRegistry& names;

  std::deque<Plan> plan_storage;  // stable addresses
  std::unordered_map<const TypeInfo*, Plan*> plans;
  Plan* definition_plan = nullptr;

  // Defined on this stream, by TypeId - kFirstRegisteredTypeId.
  std::vector<std::uint8_t> defined;
  // Definitions written into the current message but not yet handed to the
  // sink; they count as defined once that message is written.
  std::vector<const RegisteredType*> pending;
  std::vector<const RegisteredType*> visited;  // one definition walk

  std::deque<Level> levels;  // stable addresses while deeper levels are added
  Bytes self_encoded;        // scratch for self-encoding values

  Plan& PlanFor(const TypeInfo& type) {
    auto it = plans.find(&type);
    if (it != plans.end()) return *it->second;
    Plan& plan = plan_storage.emplace_back();
    plan.type = &type;
    plans.emplace(&type, &plan);  // before what it reaches, which may reach it again
    const auto slot = [this](const TypeInfo& declared) {
      return Slot{&declared, &PlanFor(Dereferenced(declared))};
    };
    switch (type.kind) {
      case Kind::kRecord: {
        std::size_t number = 0;
        for (const FieldInfo& field : type.fields) {
          if (!field.sendable) continue;
          plan.fields.push_back(Plan::Field{number++, field.access, slot(field.type())});
        }
        plan.no_exported_fields = !type.fields.empty() && plan.fields.empty();
        break;
      }
      case Kind::kList:
      case Kind::kArray:
        plan.elem = slot(type.elem());
        break;
      case Kind::kMap:
        plan.key = slot(type.key());
        plan.elem = slot(type.elem());
        break;
      default:
        break;
    }
    return plan;
  }

  const RegisteredType& Registered(Plan& plan) {
    if (plan.registered == nullptr) plan.registered = &types.Lookup(*plan.type);
    return *plan.registered;
  }

  Level& LevelAt(std::size_t depth) {
    while (levels.size() <= depth) levels.emplace_back(levels.size());
    return levels[depth];
  }

  // ---- definitions

  bool IsDefined(const RegisteredType& type) const {
    const std::size_t index = static_cast<std::size_t>(type.id - kFirstRegisteredTypeId);
    if (index < defined.size() && defined[index] != 0) return true;
    return std::find(pending.begin(), pending.end(), &type) != pending.end();
  }

  void CommitPending() {
    for (const RegisteredType* type : pending) {
      const std::size_t index = static_cast<std::size_t>(type->id - kFirstRegisteredTypeId);
      if (index >= defined.size()) defined.resize(index + 1);
      defined[index] = 1;
    }
    pending.clear();
  }

  // Writes, at `level`, the definitions of `type` and of all it reaches that
  // this stream lacks: a type's own definition, then what it reaches, depth
  // first. A type already defined is still walked, so that what a failed
  // call left undefined below it is written now.
  Error Define(Plan& plan, Level& level) {
    if (plan.all_defined) return Error();
    visited.clear();
    Error error = DefineFrom(Registered(plan), level);
    if (!error && pending.empty()) plan.all_defined = true;
    return error;
  }

  Error DefineFrom(const RegisteredType& type, Level& level) {
    if (!type.definition) return Error();  // predefined
    if (std::find(visited.begin(), visited.end(), &type) != visited.end()) return Error();
    visited.push_back(&type);
    if (!IsDefined(type)) {
      if (definition_plan == nullptr) definition_plan = &PlanFor(TypeOf<TypeDefinition>());
      level.bytes.AppendSigned(-static_cast<std::int64_t>(type.id));
      if (Error error = EncodeRecord(*definition_plan, &*type.definition, level)) return error;
      pending.push_back(&type);
      if (Error error = Flush(level)) return error;
    }
    for (const RegisteredType* reached : type.reaches) {
      if (Error error = DefineFrom(*reached, level)) return error;
    }
    return Error();
  }

  // Ends what `level` has gathered: at level 0 as a message to the sink, in
  // an interface's concrete value as a counted block.
  Error Flush(Level& level) {
    if (level.depth == 0) return WriteMessage();
    level.blocks.AppendCounted(level.bytes);
    level.bytes.Reset(0);
    level.split = true;
    return Error();
  }

  // Hands the message assembled at level 0 to the sink in one write, its
  // count placed in the room kept in front of the body.
  Error WriteMessage() {
    WriteBuffer& buffer = levels[0].bytes;
    Error result;
    const std::size_t body = buffer.size() - kCountRoom;
    if (buffer.overflowed() || body >= kMessageBodyLimit) {
      result = FormatError("encoder: message too big");
    } else {
      std::uint8_t count[kCountRoom];
      const std::size_t length = EncodeUnsigned(body, count);
      std::uint8_t* start = buffer.data() + kCountRoom - length;
      std::memcpy(start, count, length);
      result = sink.Write(std::span<const std::uint8_t>(start, length + body));
    }
    if (result) {
      pending.clear();
    } else {
      CommitPending();
    }
    buffer.Reset(kCountRoom);
    return result;
  }

  // ---- values

  static bool IsPresent(const Plan& plan, const void* value) {
    const TypeInfo& type = *plan.type;
    switch (type.kind) {
      case Kind::kBool:
        return *static_cast<const bool*>(value);
      case Kind::kInt:
        return ReadSigned(value, type.bits) != 0;
      case Kind::kUint:
        return ReadUnsigned(value, type.bits) != 0;
      case Kind::kFloat:
        return ReadFloat(value, type.bits) != 0;  // -0.0 is left out, NaN is not
      case Kind::kComplex: {
        const std::complex<double> c = ReadComplex(value, type.bits);
        return c.real() != 0 || c.imag() != 0;
      }
      case Kind::kString:
        return !static_cast<const std::string*>(value)->empty();
      case Kind::kBytes:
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

  Error EncodeRecord(const Plan& plan, const void* record, Level& level) {
    if (plan.no_exported_fields)
      return FormatError("type " + PrintedName(*plan.type) + " has no exported fields");
    std::size_t previous = static_cast<std::size_t>(-1);
    for (const Plan::Field& field : plan.fields) {
      const void* value = Follow(field.slot.declared, field.access(const_cast<void*>(record)));
      if (value == nullptr || !IsPresent(*field.slot.plan, value)) continue;
      level.bytes.AppendUnsigned(field.number - previous);
      previous = field.number;
      if (Error error = Encode(*field.slot.plan, value, level)) return error;
    }
    level.bytes.AppendByte(0);
    return Error();
  }

  Error EncodeElements(const Plan& plan, const void* list, std::size_t count, Level& level) {
    level.bytes.AppendUnsigned(count);
    for (std::size_t i = 0; i < count; ++i) {
      const void* element = Follow(plan.elem.declared, plan.type->element(const_cast<void*>(list), i));
      if (element == nullptr) return FormatError("encodeArray: nil element");
      if (Error error = Encode(*plan.elem.plan, element, level)) return error;
    }
    return Error();
  }

  struct MapVisit {
    State* state;
    const Plan* plan;
    Level* level;
    Error error;
  };

  Error EncodeMap(const Plan& plan, const void* map, Level& level) {
    level.bytes.AppendUnsigned(plan.type->count(map));
    MapVisit visit{this, &plan, &level, Error()};
    plan.type->for_each_entry(map, &visit, [](void* ctx, const void* key, const void* elem) {
      auto& v = *static_cast<MapVisit*>(ctx);
      key = Follow(v.plan->key.declared, key);
      elem = Follow(v.plan->elem.declared, elem);
      if (key == nullptr || elem == nullptr) {
        v.error = FormatError("encodeReflectValue: nil element");
        return false;
      }
      v.error = v.state->Encode(*v.plan->key.plan, key, *v.level);
      if (!v.error) v.error = v.state->Encode(*v.plan->elem.plan, elem, *v.level);
      return !v.error;
    });
    return visit.error;
  }

  // A value by its kind, in full, without a delta in front.
  Error Encode(const Plan& plan, const void* value, Level& level) {
    const TypeInfo& type = *plan.type;
    WriteBuffer& out = level.bytes;
    switch (type.kind) {
      case Kind::kBool:
        out.AppendUnsigned(*static_cast<const bool*>(value) ? 1 : 0);
        return Error();
      case Kind::kInt:
        out.AppendSigned(ReadSigned(value, type.bits));
        return Error();
      case Kind::kUint:
        out.AppendUnsigned(ReadUnsigned(value, type.bits));
        return Error();
      case Kind::kFloat:
        out.AppendFloat(ReadFloat(value, type.bits));
        return Error();
      case Kind::kComplex: {
        const std::complex<double> c = ReadComplex(value, type.bits);
        out.AppendFloat(c.real());
        out.AppendFloat(c.imag());
        return Error();
      }
      case Kind::kString:
        out.AppendCounted(*static_cast<const std::string*>(value));
        return Error();
      case Kind::kBytes: {
        const Bytes& bytes = *static_cast<const Bytes*>(value);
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
        self_encoded.clear();
        if (Error error = type.encode_self(value, self_encoded)) return error;
        out.AppendCounted(self_encoded.data(), self_encoded.size());
        return Error();
      }
      case Kind::kPointer:
        break;  // plans are made for pointed-to types only
    }
    std::abort();
  }

  // The concrete value of a top-level value or an interface value: a record
  // by its fields, anything else as an implicit field 0.
  Error EncodeConcrete(const Plan& plan, const void* value, Level& level) {
    if (plan.type->kind == Kind::kRecord) return EncodeRecord(plan, value, level);
    level.bytes.AppendByte(0);
    return Encode(plan, value, level);
  }

  Error EncodeInterface(const Interface& interface, Level& level) {
    if (interface.is_null()) {
      level.bytes.AppendUnsigned(0);  // the empty name
      return Error();
    }
    const TypeInfo& declared = *interface.type();
    const void* value = interface.value() == nullptr ? nullptr : Follow(&declared, interface.value());
    if (value == nullptr) {
      return FormatError("cannot encode nil pointer of type " + PrintedName(declared) + " inside interface");
    }
    Plan& plan = PlanFor(Dereferenced(declared));
    if (!plan.interface_name) {
      plan.interface_name = names.NameOf(*plan.type);
      if (!plan.interface_name)
        return FormatError("type not registered for interface: " + PrintedName(*plan.type));
    }
    level.bytes.AppendCounted(*plan.interface_name);
    if (Error error = Define(plan, level)) return error;
    level.bytes.AppendSigned(Registered(plan).id);

    Level& inner = LevelAt(level.depth + 1);
    inner.bytes.Reset(0);
    inner.blocks.Reset(0);
    inner.split = false;
    if (Error error = EncodeConcrete(plan, value, inner)) return error;
    if (inner.split) {
      (void)Flush(inner);  // the rest as the last block; cannot fail inside a value
      level.bytes.AppendCounted(inner.blocks);
    } else {
      level.bytes.AppendCounted(inner.bytes);
    }
    return Error();
  }

  // ---- one call

  Error Write(const TypeInfo& given, const void* value) {
    if (value == nullptr) return FormatError("cannot encode nil value");
    const TypeInfo* type = &given;
    for (;;) {
      const TypeInfo* declared = type;
      value = Follow(type, value);
      if (value == nullptr) return FormatError("cannot encode nil pointer of type " + PrintedName(*declared));
      type = &Dereferenced(*type);
      if (type->kind != Kind::kInterface) break;
      const Interface& interface = *static_cast<const Interface*>(value);
      if (interface.is_null() || interface.value() == nullptr) return FormatError("cannot encode nil value");
      type = interface.type();
      value = interface.value();
    }
    // A value of a pointer type that points to itself cannot be refused here
    // as it would elsewhere: no C++ pointer type can name itself, so every
    // pointer chain ends at a non-pointer type.
    Plan& plan = PlanFor(*type);
    Level& top = levels[0];
    if (Error error = Define(plan, top)) return error;
    top.bytes.AppendSigned(Registered(plan).id);
    if (Error error = EncodeConcrete(plan, value, top)) return error;
    return WriteMessage();
  }
};

StreamEncoder::StreamEncoder(ByteSink& sink, TypeRegistry& types, const NameRegistry& names)
    : state_(std::make_unique<State>(sink, types, names)) {}

StreamEncoder::~StreamEncoder() = default;

Error StreamEncoder::WriteValue(const TypeInfo& type, const void* value) {
  std::lock_guard lock(mu_);
  State& s = *state_;
  s.levels[0].bytes.Reset(kCountRoom);
  s.pending.clear();
  Error result = s.Write(type, value);
  s.pending.clear();
  s.levels[0].bytes.Reset(kCountRoom);
  for (State::Level& level : s.levels) {
    level.bytes.Trim(kKeptBufferCapacity);
    level.blocks.Trim(kKeptBufferCapacity);
  }
  return result;
}

}  // namespace valuestream
