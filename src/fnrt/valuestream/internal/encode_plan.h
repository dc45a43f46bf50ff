#pragma once

// Encode plans: what writing a value of a local type needs, compiled on the
// type's first use on one encoder and kept for the encoder's life (types
// never change). A plan caches the type's registration and interface name
// once they are first looked up, and whether every definition it needs has
// been written on the stream.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fnrt/valuestream/internal/recent_lookups.h"
#include "fnrt/valuestream/type_info.h"
#include "fnrt/valuestream/type_registry.h"

namespace fnrt::valuestream {

struct EncodePlan;

// Where a value sits inside another: its declared type (pointers included)
// and the plan of the type it finally points to.
struct EncodeSlot {
  const TypeInfo* declared = nullptr;
  EncodePlan* plan = nullptr;
};

struct EncodePlan {
  const TypeInfo* type = nullptr;  // pointers removed
  struct Field {
    std::size_t number;  // among the sendable fields
    void* (*access)(void*);
    EncodeSlot slot;
  };
  std::vector<Field> fields;                   // records: the sendable fields
  bool no_exported_fields = false;             // records with fields, none of them sendable
  EncodeSlot elem;                             // lists, arrays, maps
  EncodeSlot key;                              // maps
  const RegisteredType* registered = nullptr;  // looked up when first needed
  bool all_defined = false;                    // it and all it reaches are defined on the stream
  std::optional<std::string> interface_name;   // once found in the NameRegistry
};

class EncodePlans {
 public:
  // The plan of `type`, which has no pointer level, made with the plans of
  // all it reaches when new. The reference lives as long as this object.
  EncodePlan& For(const TypeInfo& type);

 private:
  std::deque<EncodePlan> storage_;  // stable addresses
  std::unordered_map<const TypeInfo*, EncodePlan*> by_type_;
  RecentLookups<const TypeInfo*, EncodePlan> recent_;  // in front of by_type_
};

// Follows every pointer level of a value of `type`; null when any level is null.
inline const void* FollowPointers(const TypeInfo* type, const void* value) {
  while (type->kind == Kind::kPointer) {
    value = type->target(value);
    if (value == nullptr) return nullptr;
    type = &type->elem();
  }
  return value;
}

}  // namespace fnrt::valuestream
