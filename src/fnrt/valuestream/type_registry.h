#pragma once

// The table of local types the encoders of a process have met: each type's
// TypeId, the name that goes into its CommonDef, and its TypeDefinition.
// TypeIds are handed out from 65 on, in one step per newly met type graph,
// under the registry's own lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fnrt/base/mutex.h"
#include "fnrt/base/thread_annotations.h"
#include "fnrt/valuestream/type_definition.h"
#include "fnrt/valuestream/type_ids.h"
#include "fnrt/valuestream/type_info.h"

namespace fnrt::valuestream {

struct RegisteredType {
  TypeId id = 0;
  std::string name;                          // the name in CommonDef
  std::optional<TypeDefinition> definition;  // none for predefined types
  const TypeInfo* type = nullptr;            // the local type (pointers removed)
  // The registered types that the definition refers to (record fields in
  // declaration order, a list's or array's element, a map's key then element),
  // in the order their definitions follow this one on a stream. Predefined
  // entries appear here too; they have no definition.
  std::vector<const RegisteredType*> reaches;
};

// The predefined TypeId of a scalar kind (every width of it) or of an
// interface value, 1 to 8; 0 for the kinds that are defined on the stream.
TypeId PredefinedScalarId(Kind kind);

class TypeRegistry {
 public:
  // A registry holding only the predefined TypeIds 1 to 24; the first type
  // registered gets 65. The process serves every connection with one, so
  // TypeIds follow the order in which the process first meets its types;
  // tests build their own.
  TypeRegistry();
  ~TypeRegistry();
  TypeRegistry(const TypeRegistry&) = delete;
  TypeRegistry& operator=(const TypeRegistry&) = delete;

  // The registration of `type` with every pointer level removed, registering
  // it and everything it reaches first when it is new (one step, consecutive
  // TypeIds). The entry is complete when returned, never changes and lives as
  // long as the registry, so it may be read without the lock.
  const RegisteredType& Lookup(const TypeInfo& type);

  // The registration under `id`, or null when no type has that TypeId.
  const RegisteredType* Find(TypeId id) const;

  // The process's own printed name of the type registered under `id`, or
  // nothing when no type has that TypeId. Safe against concurrent Lookup.
  std::optional<std::string> PrintedNameOf(TypeId id) const;

  // Grows each time types are registered: texts made from PrintedNameOf
  // stay true while it stays the same.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  struct State;
  mutable base::Mutex mu_;
  std::atomic<std::uint64_t> generation_{0};
  std::unique_ptr<State> state_ FN_PT_GUARDED_BY(mu_);
  // The scalar entries, in state_ but filled at construction and never
  // changed, so read without the lock.
  const RegisteredType* scalars_ = nullptr;
};

}  // namespace fnrt::valuestream
