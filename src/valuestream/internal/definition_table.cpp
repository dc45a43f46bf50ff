/*
 * Answers questions about wire TypeIds from two sources: layouts built into the code for the
 * records that describe types, and definitions stored as they arrive. Match plans ask for a record
 * layout or a sequence element, while ShapeOf reduces a TypeId to the form needed for skipping it.
 * The returned pointers refer to static layouts or table entries, so callers do not own them.
 */
#include "fnrt/valuestream/internal/definition_table.h"

#include <utility>

namespace valuestream {
namespace {

StructDef Layout(const char* name, TypeId id, std::vector<FieldDef> fields) {
  StructDef def;
  def.CommonDef.Name = name;
  def.CommonDef.Id = id;
  def.Field = std::move(fields);
  return def;
}

}  // namespace

const TypeDefinition* DefinitionTable::Find(TypeId id) const {
  auto it = definitions_.find(id);
  return it == definitions_.end() ? nullptr : &it->second;
}

// Pointers from Find survive later inserts, because unordered_map does not move its elements when
// it rehashes. For an id already present, emplace keeps the old entry and drops the new one;
// ReceiveDefinition refuses such ids beforehand.
void DefinitionTable::Insert(TypeId id, TypeDefinition definition) {
  definitions_.emplace(id, std::move(definition));
}

const StructDef* PredefinedRecordLayout(TypeId id) {
  // The three self-encoding kinds share one layout, so only the position of the field that was
  // sent tells them apart. These statics are built once, on the first call.
  static const StructDef kTypeDefinition = Layout("TypeDefinition", kTypeDefinitionId,
                                                  {{"ArrayDef", kArrayDefId},
                                                   {"SliceDef", kSliceDefId},
                                                   {"StructDef", kStructDefId},
                                                   {"MapDef", kMapDefId},
                                                   {"EncoderDef", kEncoderDefId},
                                                   {"BinaryMarshalerDef", kEncoderDefId},
                                                   {"TextMarshalerDef", kEncoderDefId}});
  static const StructDef kArrayDef =
      Layout("ArrayDef", kArrayDefId, {{"CommonDef", kCommonDefId}, {"Elem", kIntId}, {"Len", kIntId}});
  static const StructDef kCommonDef =
      Layout("CommonDef", kCommonDefId, {{"Name", kStringId}, {"Id", kIntId}});
  static const StructDef kSliceDef =
      Layout("SliceDef", kSliceDefId, {{"CommonDef", kCommonDefId}, {"Elem", kIntId}});
  static const StructDef kStructDef =
      Layout("StructDef", kStructDefId, {{"CommonDef", kCommonDefId}, {"Field", kFieldDefListId}});
  static const StructDef kFieldDef = Layout("FieldDef", kFieldDefId, {{"Name", kStringId}, {"Id", kIntId}});
  static const StructDef kMapDef =
      Layout("MapDef", kMapDefId, {{"CommonDef", kCommonDefId}, {"Key", kIntId}, {"Elem", kIntId}});
  static const StructDef kEncoderDef = Layout("EncoderDef", kEncoderDefId, {{"CommonDef", kCommonDefId}});
  switch (id) {
    case kTypeDefinitionId:
      return &kTypeDefinition;
    case kArrayDefId:
      return &kArrayDef;
    case kCommonDefId:
      return &kCommonDef;
    case kSliceDefId:
      return &kSliceDef;
    case kStructDefId:
      return &kStructDef;
    case kFieldDefId:
      return &kFieldDef;
    case kMapDefId:
      return &kMapDef;
    case kEncoderDefId:
      return &kEncoderDef;
    default:
      return nullptr;
  }
}

RecordLayout FindRecordLayout(const DefinitionTable& table, TypeId id) {
  if (const StructDef* layout = PredefinedRecordLayout(id))
    return {RecordLayout::Status::kRecord, layout, false};
  // This test has to precede the table lookup. ReceiveDefinition refuses ids below 64, so these
  // ids have no table entry and would otherwise be reported as unknown instead of as known types
  // that are not records.
  if ((id >= kBoolId && id < kTypeDefinitionId) ||
      id == kFieldDefListId) {  // scalars, reserved, list of FieldDef
    return {RecordLayout::Status::kNotRecord};
  }
  if (const TypeDefinition* def = table.Find(id)) {
    if (def->StructDef) return {RecordLayout::Status::kRecord, &*def->StructDef, true};
    return {RecordLayout::Status::kNotRecord};
  }
  return {RecordLayout::Status::kUnknown};
}

bool SequenceElement(const DefinitionTable& table, TypeId id, TypeId& element) {
  // The Field member of StructDef has this type. It is answered here because no definition for it
  // is ever stored; its elements are FieldDef records.
  if (id == kFieldDefListId) {
    element = kFieldDefId;
    return true;
  }
  const TypeDefinition* def = table.Find(id);
  if (def == nullptr || !def->SliceDef) return false;
  element = def->SliceDef->Elem;
  return true;
}

WireType ShapeOf(const DefinitionTable& table, TypeId id) {
  switch (id) {
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId:
      return {WireShape::kUint};
    case kComplexId:
      return {WireShape::kComplex};
    case kBytesId:
    case kStringId:
      return {WireShape::kCounted};
    case kInterfaceId:
      return {WireShape::kInterface};
    default:
      break;
  }
  // Ids the switch does not handle, the predefined records among them, count as undefined unless
  // the table holds them.
  const TypeDefinition* def = table.Find(id);
  if (def == nullptr) return {WireShape::kUndefined};
  if (def->ArrayDef) return {WireShape::kArray, def};
  if (def->SliceDef) return {WireShape::kSequence, def};
  if (def->StructDef) return {WireShape::kRecord, def};
  if (def->MapDef) return {WireShape::kMap, def};
  if (def->EncoderDef) return {WireShape::kSelfEncoded, def, "encoder"};
  if (def->BinaryMarshalerDef) return {WireShape::kSelfEncoded, def, "binary marshaler"};
  if (def->TextMarshalerDef) return {WireShape::kSelfEncoded, def, "text marshaler"};
  // ReceiveDefinition stores a definition without checking that a kind is set, so an empty one
  // ends up here.
  return {WireShape::kNoKind, def};
}

}  // namespace valuestream
