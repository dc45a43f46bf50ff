#pragma once

// Reading values into local storage by their match plans.

#include "valuestream/decoder_state.h"

namespace valuestream {

// Reads a whole value (one that a top-level TypeId or an interface's concrete
// TypeId announces) into `target` of the plan's local type: a record as its
// body, anything else as a leading 0 and then the value.
Error ReadWholeValue(DecoderState& state, const DecodePlan& plan, void* target, int depth);

// Reads a record body into `record` (of the plan's local record type): deltas
// and fields up to a 0 delta or the end of the message. Fields the value does
// not carry keep their previous contents.
Error ReadRecordBody(DecoderState& state, const DecodePlan& plan, void* record, int depth);

}  // namespace valuestream
