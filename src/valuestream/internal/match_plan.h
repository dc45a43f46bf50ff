#pragma once

// Match plans: how a value of a wire type is read into a local type. A plan
// for a record lists, per wire field number, the local field it fills (and the
// plan for that) or the wire TypeId to skip. Plans are built once per pair of
// local type and wire TypeId and then reused for every value on the
// connection; definitions never change once received, so a plan never goes
// stale. A failed preparation leaves nothing behind and is tried afresh next
// time, since a missing definition may have arrived meanwhile.

#include <cstddef>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fnrt/valuestream/internal/definition_table.h"
#include "fnrt/valuestream/internal/skip_check.h"
#include "fnrt/valuestream/stream_io.h"
#include "fnrt/valuestream/type_info.h"

namespace valuestream {

struct DecodePlan;

// One wire field of a record plan.
struct FieldStep {
  void* (*access)(void* record) = nullptr;  // the local field; null when the wire field is skipped
  const DecodePlan* plan = nullptr;         // how to read it, when matched
  TypeId wire = 0;                          // the wire field's TypeId, for skipping
  std::string_view name;                    // the local field's name, for range errors
};

// How to read one wire value into one local value of type `local`. The kind
// of `local` selects the reading; the wire side has been checked to suit it.
struct DecodePlan {
  const TypeInfo* local = nullptr;
  TypeId wire = 0;
  const DecodePlan* elem = nullptr;  // list, array and map elements; pointer targets
  const DecodePlan* key = nullptr;   // map keys
  // Records: one step per wire field number.
  std::vector<FieldStep> fields;
  std::size_t matched = 0;            // wire fields with a local counterpart
  bool received_with_fields = false;  // wire record is a received definition with fields
};

class MatchPlans {
 public:
  MatchPlans(const DefinitionTable& definitions, SkipCheck& skips)
      : definitions_(definitions), skips_(skips) {}

  // The plan for reading a value of wire type `wire` into `local` as a whole
  // value: a record (pointers removed) by record matching, anything else by
  // the acceptance rules. With `top_level`, a received non-empty wire record
  // of which no field matches a non-empty local record is refused.
  Error Prepare(const TypeInfo& local, TypeId wire, bool top_level, const DecodePlan*& plan);

 private:
  struct Key {
    const TypeInfo* local;
    TypeId wire;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.local) ^
             (static_cast<std::size_t>(static_cast<std::uint32_t>(k.wire)) * 0x9E3779B97F4A7C15ull);
    }
  };

  // Builds (or finds) the plan for the pair. A null plan with a null error
  // means the local kind does not accept the wire type; the caller words it.
  Error Build(const TypeInfo& local, TypeId wire, int depth, const DecodePlan*& plan);
  Error BuildRecord(const TypeInfo& local, TypeId wire, int depth, const DecodePlan*& plan);
  DecodePlan& Add(const TypeInfo& local, TypeId wire);
  void Rollback();

  const DefinitionTable& definitions_;
  SkipCheck& skips_;
  std::unordered_map<Key, std::unique_ptr<DecodePlan>, KeyHash> plans_;
  std::vector<Key> added_;  // plans added by the preparation under way
};

}  // namespace valuestream
