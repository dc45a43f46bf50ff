#include "fnrt/valuestream/internal/skip_check.h"

#include <vector>

namespace valuestream {

std::string RegisteredNameOrNil(const TypeRegistry& types, TypeId id) {
  std::optional<std::string> name = types.PrintedNameOf(id);
  return name ? *std::move(name) : std::string("<nil>");
}

Error SkipCheck::Check(TypeId id) {
  if (skippable_.contains(id)) return Error();
  std::vector<TypeId> pending{id};
  std::unordered_set<TypeId> seen{id};
  const auto reach = [&](TypeId next) {
    if (!skippable_.contains(next) && seen.insert(next).second) pending.push_back(next);
  };
  while (!pending.empty()) {
    const TypeId t = pending.back();
    pending.pop_back();
    const WireType wire = ShapeOf(definitions_, t);
    switch (wire.shape) {
      case WireShape::kUndefined:
        return FormatError("bad data: undefined type " + RegisteredNameOrNil(types_, t));
      case WireShape::kNoKind:
        return FormatError("bad data: ignore can't handle type " + RegisteredNameOrNil(types_, t));
      case WireShape::kArray:
        reach(wire.definition->ArrayDef->Elem);
        break;
      case WireShape::kSequence:
        reach(wire.definition->SliceDef->Elem);
        break;
      case WireShape::kMap:
        reach(wire.definition->MapDef->Key);
        reach(wire.definition->MapDef->Elem);
        break;
      case WireShape::kRecord:
        for (const FieldDef& field : wire.definition->StructDef->Field) {
          if (field.Name.empty()) {
            return FormatError("empty name for remote field of type " +
                               wire.definition->StructDef->CommonDef.Name);
          }
          reach(field.Id);
        }
        break;
      default:
        break;  // scalars, interface values and self-encoded data reach nothing
    }
  }
  skippable_.insert(seen.begin(), seen.end());
  return Error();
}

}  // namespace valuestream
