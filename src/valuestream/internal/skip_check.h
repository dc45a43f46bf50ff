#pragma once

// Decides, before any byte of a value is read, whether values of a wire type
// can be skipped: every type reachable from it must be a skippable predefined
// type or a received definition that sets a kind, and every record among them
// must name all its fields. Walks the definitions with an explicit work list,
// so self-referring and arbitrarily long chains of definitions are fine.

#include <unordered_set>

#include "fnrt/valuestream/internal/definition_table.h"
#include "fnrt/valuestream/stream_io.h"
#include "fnrt/valuestream/type_registry.h"

namespace valuestream {

class SkipCheck {
 public:
  SkipCheck(const DefinitionTable& definitions, const TypeRegistry& types)
      : definitions_(definitions), types_(types) {}

  // Null when values of `id` can be skipped; else "bad data: undefined type %s",
  // "bad data: ignore can't handle type %s" or "empty name for remote field of
  // type %s". A success is remembered (definitions never change); a failure is
  // not, since a missing definition may still arrive.
  Error Check(TypeId id);

 private:
  const DefinitionTable& definitions_;
  const TypeRegistry& types_;
  std::unordered_set<TypeId> skippable_;
};

// The process's own printed name of a TypeId for the "bad data" texts, "<nil>"
// when its TypeRegistry holds no such id.
std::string RegisteredNameOrNil(const TypeRegistry& types, TypeId id);

}  // namespace valuestream
