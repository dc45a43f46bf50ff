#pragma once

// Receiving type definitions from the stream.

#include "valuestream/decoder_state.h"

namespace valuestream {

// Reads the TypeDefinition that fills the rest of the current message and
// stores it under `id`. "duplicate type received" (reading nothing) when `id`
// is below 64 or already defined. The definition is stored only when it was
// read without error; the caller decides what bytes left after it mean.
Error ReceiveDefinition(DecoderState& state, TypeId id);

// The type sequence in front of an interface value's data: definitions (each
// possibly in a message of its own, each possibly followed by one ignored
// unsigned integer) up to the first TypeId of 0 or more, which is returned as
// the concrete TypeId.
Error ReadTypeSequence(DecoderState& state, TypeId& concrete);

// The TypeId whose definition a negative TypeId announces; the negation wraps
// in 32 bits, so the most negative TypeId announces itself (and is refused).
inline TypeId AnnouncedTypeId(TypeId negative) {
  return static_cast<TypeId>(0u - static_cast<std::uint32_t>(negative));
}

}  // namespace valuestream
