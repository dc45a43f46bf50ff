#pragma once

// Decides, before any byte of a value is read, whether values of a wire type
// can be skipped: every type reachable from it must be a skippable predefined
// type or a received definition that sets a kind, and every record among them
// must name all its fields. Walks the definitions with an explicit work list,
// so self-referring and arbitrarily long chains of definitions are fine.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "fnrt/valuestream/internal/definition_table.h"
#include "fnrt/valuestream/internal/kept_text.h"
#include "fnrt/valuestream/internal/message_reader.h"
#include "fnrt/valuestream/stream_io.h"
#include "fnrt/valuestream/type_registry.h"

namespace fnrt::valuestream {

// Why values of a type cannot be skipped, enough to word it again.
struct SkipFailure {
  enum class Kind : std::uint8_t { kUndefined, kNoKind, kEmptyFieldName } kind = Kind::kUndefined;
  TypeId id = 0;  // the undefined or kindless type; the record with the empty name
};

class SkipCheck {
 public:
  // `received` tells what the peer has sent, which bounds the texts kept.
  SkipCheck(const DefinitionTable& definitions, const TypeRegistry& types, const MessageReader& received)
      : definitions_(definitions), types_(types), texts_(received) {}

  // True when values of `id` can be skipped; else false with `failure` set.
  // Both outcomes are remembered: a success for good (definitions never
  // change), a failure until another definition arrives, since a missing one
  // may still come (as many failures as definitions are stored, at least
  // 1024).
  bool Check(TypeId id, SkipFailure& failure);
  // The same as an error: "bad data: undefined type %s", "bad data: ignore
  // can't handle type %s" or "empty name for remote field of type %s". The
  // text of a remembered failure is made once and kept while the
  // TypeRegistry's names are unchanged.
  Error Check(TypeId id);
  // The text of a failure, made afresh: the names of TypeIds come from the
  // process's TypeRegistry, which may have grown since.
  Error Describe(const SkipFailure& failure) const;
  // Changes whenever a text of Describe may have changed.
  std::uint64_t names_generation() const { return types_.generation(); }

 private:
  bool Walk(TypeId id, SkipFailure& failure);

  const DefinitionTable& definitions_;
  const TypeRegistry& types_;
  std::unordered_set<TypeId> skippable_;
  struct Remembered {
    SkipFailure failure;
    KeptText text;
  };
  std::unordered_map<TypeId, Remembered> failed_;  // valid while the table holds failed_at_
  std::size_t failed_at_ = 0;
  KeptTexts texts_;  // of failed_
};

// The process's own printed name of a TypeId for the "bad data" texts, "<nil>"
// when its TypeRegistry holds no such id.
std::string RegisteredNameOrNil(const TypeRegistry& types, TypeId id);

}  // namespace fnrt::valuestream
