#pragma once

// Reads a TypeDefinition record (the body of a definition message after its
// TypeId) by hand, optionally noting what each byte range means so that a
// person can follow the stream.

#include <cstddef>
#include <string>
#include <vector>

#include "peer/wire.h"

namespace peer {

// One annotated byte range of a message body.
struct Note {
  std::size_t begin = 0;  // offset into the body
  std::size_t end = 0;
  int depth = 0;  // nesting, for indentation
  std::string text;
};
using Notes = std::vector<Note>;

enum class DefinitionKind {
  kNone,
  kArray,
  kSlice,
  kStruct,
  kMap,
  kEncoder,
  kBinaryMarshaler,
  kTextMarshaler
};

struct FieldDefinition {
  std::string name;
  TypeId id = 0;
};

struct Definition {
  DefinitionKind kind = DefinitionKind::kNone;
  std::string name;  // from CommonDef
  TypeId id = 0;     // from CommonDef
  std::vector<FieldDefinition> fields;
  TypeId elem = 0;
  TypeId key = 0;
  std::int64_t len = 0;
};

// Reads one TypeDefinition from `in`. On failure returns false with `error`
// saying what was wrong; `notes` (when not null) holds what was read so far.
bool ReadDefinition(WireReader& in, Definition& out, Notes* notes, int depth, std::string& error);

const char* KindName(DefinitionKind kind);

}  // namespace peer
