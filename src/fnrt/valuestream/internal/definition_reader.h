#pragma once

// Reads the TypeDefinition record that fills the rest of a definition message
// straight into the compact form the DefinitionTable keeps, never building a
// TypeDefinition with a string and a vector element per field. It reads and
// refuses exactly what the record reader does for a TypeDefinition (the
// same checks in the same order, the same texts), so a peer cannot tell the
// two apart.

#include "fnrt/valuestream/internal/definition_table.h"
#include "fnrt/valuestream/internal/message_reader.h"

namespace fnrt::valuestream {

// Fills `out` with the kinds the definition sets and `record` (begun afresh)
// with a record definition's name and fields. On error both are to be
// discarded.
Error ReadDefinition(MessageReader& message, ReceivedType& out, RecordWriter& record);

}  // namespace fnrt::valuestream
