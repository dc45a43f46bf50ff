/*
 * Decodes type definitions as ordinary records and stores them in the table that match plans and
 * skipping consult. ReadTypeSequence repeats this in front of an interface value until the
 * concrete TypeId arrives.
 */
#include "valuestream/definition_receiver.h"

#include "valuestream/value_reader.h"

namespace valuestream {

Error ReceiveDefinition(DecoderState& state, TypeId id) {
  if (id < kFirstPeerTypeId || state.definitions.Contains(id)) return FormatError("duplicate type received");
  const DecodePlan* plan = nullptr;
  // The layout of TypeDefinition is predefined, so this works before the stream has defined a
  // type.
  if (Error error = state.plans.Prepare(TypeOf<TypeDefinition>(), kTypeDefinitionId, false, plan))
    return error;
  TypeDefinition definition;
  if (Error error = ReadRecordBody(state, *plan, &definition, 0)) return error;
  state.definitions.Insert(id, std::move(definition));
  return Error();
}

Error ReadTypeSequence(DecoderState& state, TypeId& concrete) {
  for (;;) {
    if (state.message.remaining() == 0) {
      if (Error error = state.message.ReadMessage(state.source)) return error;
    }
    TypeId id = 0;
    if (Error error = state.message.ReadTypeId(id)) return error;
    if (id >= 0) {
      concrete = id;
      return Error();
    }
    if (Error error = ReceiveDefinition(state, AnnouncedTypeId(id))) return error;
    // StreamEncoder writes counted blocks here, so this integer is the next block's byte count.
    if (state.message.remaining() > 0) {
      std::uint64_t ignored = 0;
      if (Error error = state.message.ReadUint(ignored)) return error;
    }
  }
}

}  // namespace valuestream
