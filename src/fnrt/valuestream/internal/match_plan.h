#pragma once

// Match plans: how a value of a wire type is read into a local type. A plan
// for a record lists the wire fields that fill a local field (by wire field
// number, with the plan for each); any other wire field is skipped by the
// TypeId its definition gives, so a plan grows with the fields the local
// record can match, not with the wire record. Plans are built once per pair
// of local type and wire TypeId and then reused for every value on the
// connection; definitions never change once received, so a plan never goes
// stale.
//
// A failed preparation leaves no plan behind. What failed, when finding it
// took a walk through a received record's fields, is remembered for the
// pair, and the same failure is reported again without redoing the work
// until another definition arrives on the connection (which may make it
// succeed). As many failures are remembered as definitions are stored (at
// least kFailuresRemembered), so cycling through failing types costs no more
// per call however many there are. The error text is made when first needed
// and kept while the TypeRegistry's names are unchanged (they may name types
// from it, which other connections extend), within a budget of bytes that
// grows with what the peer has sent (kept_text.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fnrt/valuestream/internal/definition_table.h"
#include "fnrt/valuestream/internal/kept_text.h"
#include "fnrt/valuestream/internal/message_reader.h"
#include "fnrt/valuestream/internal/recent_lookups.h"
#include "fnrt/valuestream/internal/skip_check.h"
#include "fnrt/valuestream/stream_io.h"
#include "fnrt/valuestream/type_info.h"

namespace fnrt::valuestream {

struct DecodePlan;

// One matched wire field of a record plan.
struct FieldStep {
  std::uint32_t number = 0;          // the wire field number
  const FieldInfo* field = nullptr;  // the local field it fills
  const DecodePlan* plan = nullptr;  // how to read it
};

// How to read one wire value into one local value of type `local`. The kind
// of `local` selects the reading; the wire side has been checked to suit it.
struct DecodePlan {
  const TypeInfo* local = nullptr;
  TypeId wire = 0;
  const DecodePlan* elem = nullptr;  // list, array and map elements; pointer targets
  const DecodePlan* key = nullptr;   // map keys
  // Records: the matched wire fields in field number order, and how many
  // fields the wire record has (the layout found under `wire` gives the
  // TypeIds of the others).
  std::vector<FieldStep> steps;
  std::uint32_t field_count = 0;
  bool received_with_fields = false;  // wire record is a received definition with fields
};

class MatchPlans {
 public:
  // `received` tells what the peer has sent, which bounds the texts kept.
  MatchPlans(const DefinitionTable& definitions, SkipCheck& skips, const MessageReader& received)
      : definitions_(definitions), skips_(skips), texts_(received) {}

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
  // What made a preparation fail, enough to word it again.
  struct Failure {
    enum class Kind : std::uint8_t {
      kCannotRead,      // local, wire: the local kind does not accept the wire type
      kUnknownType,     // a record wanted, the TypeId unknown
      kNotRecord,       // local: a record wanted, the wire type is none
      kEmptyFieldName,  // wire: a record with a field without a name
      kWrongFieldType,  // local (the field's type), wire, field: a matched field's type refused
      kTooDeep,
      kSkip,  // skip: an unmatched field that cannot be skipped
    } kind = Kind::kCannotRead;
    const TypeInfo* local = nullptr;
    TypeId wire = 0;
    std::size_t field = 0;
    SkipFailure skip;

    static Failure Of(Kind kind, const TypeInfo* local = nullptr, TypeId wire = 0, std::size_t field = 0) {
      Failure made;
      made.kind = kind;
      made.local = local;
      made.wire = wire;
      made.field = field;
      return made;
    }
  };

  // The plan for the pair, built when new; a failure's error otherwise.
  Error Find(const Key& key, const DecodePlan*& plan);
  // Builds (or finds) the plan for the pair. A null plan with true means the
  // local kind does not accept the wire type; false means failure_ says why.
  bool Build(const TypeInfo& local, TypeId wire, int depth, const DecodePlan*& plan);
  bool BuildRecord(const TypeInfo& local, TypeId wire, int depth, const DecodePlan*& plan);
  bool Fail(Failure failure) {
    failure_ = failure;
    return false;
  }
  Error Describe(const Failure& failure) const;
  // A failure remembered, and its text once made.
  struct Remembered {
    Failure failure;
    KeptText text;
  };
  Error TextOf(Remembered& remembered);
  DecodePlan& Add(const TypeInfo& local, TypeId wire);
  void Rollback();

  const DefinitionTable& definitions_;
  SkipCheck& skips_;
  std::unordered_map<Key, DecodePlan, KeyHash> plans_;  // nodes: a plan never moves
  // Whole-value plans prepared lately; a built plan stays for the table's life.
  RecentLookups<Key, const DecodePlan> recent_;
  std::vector<Key> added_;  // plans added by the preparation under way
  Failure failure_;
  // Failed preparations, valid while the table holds failed_at_ definitions.
  std::unordered_map<Key, Remembered, KeyHash> failed_;
  std::size_t failed_at_ = 0;
  KeptTexts texts_;  // of failed_
};

}  // namespace fnrt::valuestream
