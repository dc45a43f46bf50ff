#pragma once

// ValueWriter: writes one top-level value, and the definitions it needs that
// the stream lacks, into an encoder's message levels. An interface value
// writes its concrete type's name, the definitions that type needs, its
// TypeId and its value as counted data, all inside the enclosing message.
//
// It works on the encoder's plans, defined types and levels, which it does
// not own; one call at a time (the encoder's lock).

#include <vector>

#include "valuestream/internal/defined_types.h"
#include "valuestream/internal/encode_plan.h"
#include "valuestream/internal/message_levels.h"
#include "valuestream/name_registry.h"
#include "valuestream/stream_io.h"
#include "valuestream/type_info.h"
#include "valuestream/type_registry.h"

namespace valuestream {

class ValueWriter {
 public:
  // Every argument must outlive the writer.
  ValueWriter(EncodePlans& plans, DefinedTypes& defined, MessageLevels& levels, TypeRegistry& types,
              const NameRegistry& names)
      : plans_(plans), defined_(defined), levels_(levels), types_(types), names_(names) {}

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

  EncodePlans& plans_;
  DefinedTypes& defined_;
  MessageLevels& levels_;
  TypeRegistry& types_;
  const NameRegistry& names_;
  EncodePlan* definition_plan_ = nullptr;       // of TypeDefinition, once needed
  std::vector<const RegisteredType*> missing_;  // scratch for Define
  Bytes self_encoded_;                          // scratch for self-encoding values
};

}  // namespace valuestream
