#pragma once

// The type definitions a decoder has received on its connection, and what the
// reader needs to know about any wire TypeId: the predefined ones are known
// without a definition, the others come from the table.

#include <cstdint>
#include <unordered_map>

#include "fnrt/valuestream/type_definition.h"
#include "fnrt/valuestream/type_ids.h"

namespace valuestream {

class DefinitionTable {
 public:
  // The definition received for `id`, or null. The reference stays valid for
  // the table's life: entries are never replaced or removed.
  const TypeDefinition* Find(TypeId id) const;
  bool Contains(TypeId id) const { return Find(id) != nullptr; }
  // Stores a definition for an id not yet in the table.
  void Insert(TypeId id, TypeDefinition definition);

 private:
  std::unordered_map<TypeId, TypeDefinition> definitions_;
};

// The layout of a predefined record (TypeIds 16 to 21, 23 and 24), or null.
const StructDef* PredefinedRecordLayout(TypeId id);

// What a wire TypeId stands for when a record is wanted.
struct RecordLayout {
  enum class Status { kRecord, kNotRecord, kUnknown } status;
  const StructDef* layout = nullptr;  // kRecord only
  bool received = false;              // defined on the stream rather than predefined
};
RecordLayout FindRecordLayout(const DefinitionTable& table, TypeId id);

// The element TypeId of a sequence type (a received SliceDef, or the
// predefined list of FieldDef); false when `id` is not a sequence.
bool SequenceElement(const DefinitionTable& table, TypeId id, TypeId& element);

// How a value of a wire type is skipped. A received definition is consulted in
// member order, so the first kind it sets decides.
enum class WireShape : std::uint8_t {
  kUint,     // bool, int, uint, float: one unsigned integer
  kComplex,  // two unsigned integers
  kCounted,  // bytes, string: a count and that many bytes
  kInterface,
  kRecord,
  kSequence,
  kArray,
  kMap,
  kSelfEncoded,
  kUndefined,  // neither a skippable predefined TypeId nor received
  kNoKind,     // received, but with none of its kinds set
};
struct WireType {
  WireShape shape = WireShape::kUndefined;
  const TypeDefinition* definition = nullptr;  // for received types
  const char* self_encoding_name = "";         // kSelfEncoded: the kind's name in error texts
};
WireType ShapeOf(const DefinitionTable& table, TypeId id);

}  // namespace valuestream
