/*
 * Reads one value per call from a stream of messages. ReadValue and DiscardValue both lock the
 * mutex and let ReadUpToValue absorb definitions until a TypeId of 0 or more appears; then the
 * value is decoded through a match plan or skipped by its wire type. Definitions and plans stay in
 * DecoderState for later calls.
 */
#include "valuestream/decoder.h"

#include "valuestream/decoder_state.h"
#include "valuestream/definition_receiver.h"
#include "valuestream/value_reader.h"
#include "valuestream/value_skipper.h"

namespace valuestream {

StreamDecoder::StreamDecoder(ByteSource& source, const TypeRegistry& types, const NameRegistry& names)
    : state_(std::make_unique<DecoderState>(source, types, names)) {}

StreamDecoder::~StreamDecoder() = default;

Error StreamDecoder::ReadUpToValue(TypeId& id) {
  MessageReader& message = state_->message;
  message.DropRest();
  for (;;) {
    if (message.remaining() == 0) {
      if (Error error = message.ReadMessage(state_->source)) return error;
    }
    if (Error error = message.ReadTypeId(id)) return error;
    // A negative id such as -65 announces the definition of type 65, after which the loop needs a
    // new message.
    if (id >= 0) return Error();
    // A definition fills its message alone; leftover bytes outweigh whatever
    // happened to the definition, which stays stored if it was read.
    Error received = ReceiveDefinition(*state_, AnnouncedTypeId(id));
    if (message.remaining() > 0) return PlainError("extra data in buffer");
    if (received) return received;
  }
}

Error StreamDecoder::ReadValue(const TypeInfo& type, void* target) {
  std::lock_guard lock(mu_);
  TypeId id = 0;
  if (Error error = ReadUpToValue(id)) return error;
  const DecodePlan* plan = nullptr;
  // Planning does not touch the target, so a type mismatch leaves it unchanged.
  if (Error error = state_->plans.Prepare(type, id, /*top_level=*/true, plan)) return error;
  return ReadWholeValue(*state_, *plan, target, 0);
}

Error StreamDecoder::DiscardValue() {
  std::lock_guard lock(mu_);
  TypeId id = 0;
  if (Error error = ReadUpToValue(id)) return error;
  return SkipWholeValue(*state_, id);
}

}  // namespace valuestream
