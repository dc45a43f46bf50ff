#include "fnrt/valuestream/type_registry.h"

#include <array>
#include <cstdlib>
#include <deque>
#include <string_view>
#include <unordered_map>

namespace fnrt::valuestream {
namespace {

// The scalar kinds map straight to their predefined TypeIds, whatever their
// width; these entries are fixed at construction and read without the lock.
constexpr std::size_t kScalarSlots = 8;

// A scalar's slot is its predefined TypeId less one; kScalarSlots for the rest.
std::size_t ScalarSlot(Kind kind) {
  const TypeId id = PredefinedScalarId(kind);
  return id == 0 ? kScalarSlots : static_cast<std::size_t>(id - 1);
}

// The name a record field's type gets when the field is where the registry
// first meets it: its declared name, or its printed form when unnamed.
std::string FieldTypeName(const TypeInfo& declared) {
  const TypeInfo& type = Dereferenced(declared);
  return type.name.empty() ? PrintedName(type) : std::string(type.name);
}

// A list element's name is the declared name of the element type as written
// in the list type; a pointer type has none.
std::string ListElementName(const TypeInfo& declared) {
  return declared.kind == Kind::kPointer ? std::string() : std::string(declared.name);
}

}  // namespace

TypeId PredefinedScalarId(Kind kind) {
  switch (kind) {
    case Kind::kBool:
      return kBoolId;
    case Kind::kInt:
      return kIntId;
    case Kind::kUint:
      return kUintId;
    case Kind::kFloat:
      return kFloatId;
    case Kind::kBytes:
      return kBytesId;
    case Kind::kString:
      return kStringId;
    case Kind::kComplex:
      return kComplexId;
    case Kind::kInterface:
      return kInterfaceId;
    default:
      return 0;
  }
}

struct TypeRegistry::State {
  std::array<RegisteredType, kScalarSlots> scalars;
  std::deque<RegisteredType> entries;  // stable addresses
  std::unordered_map<const TypeInfo*, const RegisteredType*> by_type;
  std::unordered_map<TypeId, const RegisteredType*> by_id;
  TypeId last_id = kFirstRegisteredTypeId - 1;

  void AddPredefined(TypeId id, const TypeInfo& type) {
    RegisteredType& entry = entries.emplace_back();
    entry.id = id;
    entry.type = &type;
    by_type.emplace(&type, &entry);
    by_id.emplace(id, &entry);
  }

  RegisteredType& AddNew(const TypeInfo& type, std::string name) {
    RegisteredType& entry = entries.emplace_back();
    entry.id = ++last_id;
    entry.name = std::move(name);
    entry.type = &type;
    by_type.emplace(&type, &entry);
    by_id.emplace(entry.id, &entry);
    return entry;
  }

  const RegisteredType* Known(const TypeInfo& type) const {
    const std::size_t slot = ScalarSlot(type.kind);
    if (slot < kScalarSlots) return &scalars[slot];
    auto it = by_type.find(&type);
    return it == by_type.end() ? nullptr : it->second;
  }

  // Registers `declared` (pointers removed) under `name` unless it is known,
  // with everything it reaches. A record takes its TypeId before its fields
  // are visited, so a record that reaches itself finds its own entry; lists,
  // arrays and maps take theirs after what they reach.
  const RegisteredType& Visit(const TypeInfo& declared, std::string name) {
    const TypeInfo& type = Dereferenced(declared);
    if (const RegisteredType* known = Known(type)) return *known;
    switch (type.kind) {
      case Kind::kRecord: {
        RegisteredType& entry = AddNew(type, std::move(name));
        StructDef def;
        for (const FieldInfo& field : type.fields) {
          if (!field.sendable) continue;
          const RegisteredType& reached = Visit(field.type(), FieldTypeName(field.type()));
          entry.reaches.push_back(&reached);
          def.Field.push_back(FieldDef{std::string(field.name), reached.id});
        }
        def.CommonDef = valuestream::CommonDef{entry.name, entry.id};
        entry.definition.emplace().StructDef = std::move(def);
        return entry;
      }
      case Kind::kList:
      case Kind::kArray: {
        const TypeInfo& elem = type.elem();
        const RegisteredType& reached =
            Visit(elem, type.kind == Kind::kList ? ListElementName(elem) : std::string());
        // The element may have reached this very type and registered it.
        if (const RegisteredType* known = Known(type)) return *known;
        RegisteredType& entry = AddNew(type, std::move(name));
        entry.reaches.push_back(&reached);
        TypeDefinition& def = entry.definition.emplace();
        if (type.kind == Kind::kList) {
          def.SliceDef = SliceDef{valuestream::CommonDef{entry.name, entry.id}, reached.id};
        } else {
          def.ArrayDef = ArrayDef{valuestream::CommonDef{entry.name, entry.id}, reached.id,
                                  static_cast<std::int64_t>(type.length)};
        }
        return entry;
      }
      case Kind::kMap: {
        const RegisteredType& key = Visit(type.key(), std::string());
        const RegisteredType& elem = Visit(type.elem(), std::string());
        if (const RegisteredType* known = Known(type)) return *known;
        RegisteredType& entry = AddNew(type, std::move(name));
        entry.reaches = {&key, &elem};
        entry.definition.emplace().MapDef =
            MapDef{valuestream::CommonDef{entry.name, entry.id}, key.id, elem.id};
        return entry;
      }
      case Kind::kSelfEncoding: {
        RegisteredType& entry = AddNew(type, std::move(name));
        TypeDefinition& def = entry.definition.emplace();
        const EncoderDef shape{valuestream::CommonDef{entry.name, entry.id}};
        if (type.form == SelfEncodingForm::kEncoder) {
          def.EncoderDef = shape;
        } else {
          def.BinaryMarshalerDef = shape;
        }
        return entry;
      }
      default:
        // Every scalar kind is predefined and pointers were removed above.
        std::abort();
    }
  }
};

TypeRegistry::TypeRegistry() : state_(std::make_unique<State>()) {
  State& s = *state_;
  const std::array<std::pair<TypeId, const TypeInfo*>, kScalarSlots> scalars = {{
      {kBoolId, &TypeOf<bool>()},
      {kIntId, &TypeOf<std::int64_t>()},
      {kUintId, &TypeOf<std::uint64_t>()},
      {kFloatId, &TypeOf<double>()},
      {kBytesId, &TypeOf<Bytes>()},
      {kStringId, &TypeOf<std::string>()},
      {kComplexId, &TypeOf<std::complex<double>>()},
      {kInterfaceId, &TypeOf<Interface>()},
  }};
  for (const auto& [id, type] : scalars) {
    RegisteredType& entry = s.scalars[ScalarSlot(type->kind)];
    entry.id = id;
    entry.type = type;
    s.by_id.emplace(id, &entry);
  }
  s.AddPredefined(kTypeDefinitionId, TypeOf<TypeDefinition>());
  s.AddPredefined(kArrayDefId, TypeOf<ArrayDef>());
  s.AddPredefined(kCommonDefId, TypeOf<CommonDef>());
  s.AddPredefined(kSliceDefId, TypeOf<SliceDef>());
  s.AddPredefined(kStructDefId, TypeOf<StructDef>());
  s.AddPredefined(kFieldDefId, TypeOf<FieldDef>());
  s.AddPredefined(kFieldDefListId, TypeOf<std::vector<FieldDef>>());
  s.AddPredefined(kMapDefId, TypeOf<MapDef>());
  s.AddPredefined(kEncoderDefId, TypeOf<EncoderDef>());
  scalars_ = s.scalars.data();
}

TypeRegistry::~TypeRegistry() = default;

const RegisteredType& TypeRegistry::Lookup(const TypeInfo& type) {
  const TypeInfo& target = Dereferenced(type);
  const std::size_t slot = ScalarSlot(target.kind);
  if (slot < kScalarSlots) return scalars_[slot];
  base::MutexLock lock(mu_);
  const std::size_t known = state_->by_id.size();
  const RegisteredType& entry = state_->Visit(target, std::string(target.name));
  if (state_->by_id.size() != known) generation_.fetch_add(1, std::memory_order_acq_rel);
  return entry;
}

const RegisteredType* TypeRegistry::Find(TypeId id) const {
  base::MutexLock lock(mu_);
  auto it = state_->by_id.find(id);
  return it == state_->by_id.end() ? nullptr : it->second;
}

std::optional<std::string> TypeRegistry::PrintedNameOf(TypeId id) const {
  base::MutexLock lock(mu_);
  auto it = state_->by_id.find(id);
  if (it == state_->by_id.end()) return std::nullopt;
  switch (id) {
    case kBoolId:
      return "bool";
    case kIntId:
      return "int";
    case kUintId:
      return "uint";
    case kFloatId:
      return "float";
    case kBytesId:
      return "[]uint8";
    case kStringId:
      return "string";
    case kComplexId:
      return "complex";
    case kInterfaceId:
      return "interface";
    default:
      return PrintedName(*it->second->type);
  }
}

}  // namespace fnrt::valuestream
