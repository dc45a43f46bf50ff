#pragma once

// Everything one StreamDecoder keeps between calls: its source, the current
// message, the definitions received on the connection and the match plans
// prepared from them. The reading, skipping and definition functions all work
// on this one state, because an interface value can pull further messages
// (and definitions) in the middle of a value.

#include "valuestream/definition_table.h"
#include "valuestream/match_plan.h"
#include "valuestream/message_reader.h"
#include "valuestream/name_registry.h"
#include "valuestream/skip_check.h"
#include "valuestream/stream_io.h"
#include "valuestream/type_registry.h"

namespace valuestream {

struct DecoderState {
  DecoderState(ByteSource& source_in, const TypeRegistry& types_in, const NameRegistry& names_in)
      : source(source_in),
        types(types_in),
        names(names_in),
        skips(definitions, types_in),
        plans(definitions, skips) {}

  ByteSource& source;
  const TypeRegistry& types;
  const NameRegistry& names;
  MessageReader message;
  DefinitionTable definitions;
  SkipCheck skips;
  MatchPlans plans;
};

}  // namespace valuestream
