#pragma once

// Skipping values by their wire type: fields without a local counterpart and
// values that are read only to be thrown away.

#include "valuestream/decoder_state.h"

namespace valuestream {

// Skips one value of wire type `id` (already checked by SkipCheck) at the
// current position, nested `depth` levels inside its message.
Error SkipValue(DecoderState& state, TypeId id, int depth);

// Skips a whole value of wire type `id` (checking first that it can be
// skipped): a record as its body, anything else as a leading 0 and the value.
Error SkipWholeValue(DecoderState& state, TypeId id);

}  // namespace valuestream
