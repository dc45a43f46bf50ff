#pragma once

// ValueWriter: the working state of one StreamEncoder. It writes one
// top-level value at a time, and the definitions it needs that the stream
// lacks, through its message levels to the sink. An interface value writes
// its concrete type's name, the definitions that type needs, its TypeId and
// its value as counted data, all inside the enclosing message.
//
// It owns the encoder's plans, the record of defined types and the message
// levels; one call at a time (the encoder's lock).

#include <vector>

#include "fnrt/valuestream/internal/defined_types.h"
#include "fnrt/valuestream/internal/encode_plan.h"
#include "fnrt/valuestream/internal/message_levels.h"
#include "fnrt/valuestream/name_registry.h"
#include "fnrt/valuestream/stream_io.h"
#include "fnrt/valuestream/type_info.h"
#include "fnrt/valuestream/type_registry.h"

namespace fnrt::valuestream {

class ValueWriter {
 public:
  // Every argument must outlive the writer.
  ValueWriter(ByteSink& sink, TypeRegistry& types, const NameRegistry& names)
      : levels_(sink), types_(types), names_(names) {}

  // The plan of `type`, which has no pointer level.
  EncodePlan& PlanFor(const TypeInfo& type) { return plans_.For(type); }

  // Bracket one call: whatever a failed call left half-written is dropped,
  // and at the end buffers grown past `keep` bytes are given back.
  void StartCall() {
    levels_.ResetTop();
    defined_.DropPending();
  }
  void EndCall(std::size_t keep) {
    defined_.DropPending();
    levels_.ResetTop();
    levels_.Trim(keep);
  }

  // Writes the definitions that values of the plan's type need, each as a
  // message of its own, then `value` (of that type, no pointer level, not an
  // interface) as one message. On failure returns the first failure;
  // definitions written before it stay written.
  Error WriteTopLevel(EncodePlan& plan, const void* value);

 private:
  const RegisteredType& Registered(EncodePlan& plan);
  // Writes at `level` the definitions a value of the plan's type needs.
  Error Define(EncodePlan& plan, MessageLevel& level) {
    return plan.all_defined ? Error() : DefineMissing(plan, level);
  }
  Error DefineMissing(EncodePlan& plan, MessageLevel& level);
  // Ends `level` (MessageLevels::End) and settles the pending definitions
  // when that handed a message to the sink.
  Error End(MessageLevel& level) {
    Error error = levels_.End(level);
    if (level.depth == 0) {
      if (error) {
        defined_.DropPending();
      } else {
        defined_.CommitPending();
      }
    }
    return error;
  }

  // A value by its kind, in full, without a delta in front.
  Error Encode(const EncodePlan& plan, const void* value, MessageLevel& level);
  Error EncodeRecord(const EncodePlan& plan, const void* record, MessageLevel& level);
  Error EncodeElements(const EncodePlan& plan, const void* list, std::size_t count, MessageLevel& level);
  Error EncodeMap(const EncodePlan& plan, const void* map, MessageLevel& level);
  Error EncodeInterface(const Interface& interface, MessageLevel& level);
  // The concrete value of a top-level value or an interface value: a record
  // by its fields, anything else as an implicit field 0.
  Error EncodeConcrete(const EncodePlan& plan, const void* value, MessageLevel& level);

  EncodePlans plans_;
  DefinedTypes defined_;
  MessageLevels levels_;
  TypeRegistry& types_;
  const NameRegistry& names_;
  EncodePlan* definition_plan_ = nullptr;       // of TypeDefinition, once needed
  std::vector<const RegisteredType*> missing_;  // scratch for Define
  Bytes self_encoded_;                          // scratch for self-encoding values
};

}  // namespace fnrt::valuestream
