#include "fnrt/valuestream/internal/skip_check.h"

#include <algorithm>
#include <vector>

#include "fnrt/valuestream/internal/quoted_name.h"

namespace fnrt::valuestream {
namespace {

// As for match plans: failures remembered beyond one per definition stored.
constexpr std::size_t kFailuresRemembered = 1024;

}  // namespace

std::string RegisteredNameOrNil(const TypeRegistry& types, TypeId id) {
  std::optional<std::string> name = types.PrintedNameOf(id);
  return name ? *std::move(name) : std::string("<nil>");
}

Error SkipCheck::Describe(const SkipFailure& failure) const {
  switch (failure.kind) {
    case SkipFailure::Kind::kUndefined:
      return FormatError("bad data: undefined type " + RegisteredNameOrNil(types_, failure.id));
    case SkipFailure::Kind::kNoKind:
      return FormatError("bad data: ignore can't handle type " + RegisteredNameOrNil(types_, failure.id));
    case SkipFailure::Kind::kEmptyFieldName:
      return FormatError("empty name for remote field of type " +
                         QuotedName(FindRecordLayout(definitions_, failure.id).layout.name()));
  }
  return Error();
}

Error SkipCheck::Check(TypeId id) {
  SkipFailure failure;
  if (Check(id, failure)) return Error();
  auto it = failed_.find(id);
  if (it == failed_.end()) return Describe(failure);
  return texts_.Text(it->second.text, names_generation(), [&] { return Describe(failure); });
}

bool SkipCheck::Check(TypeId id, SkipFailure& failure) {
  if (skippable_.contains(id)) return true;
  if (failed_at_ != definitions_.size()) {
    failed_.clear();
    texts_.Forgotten();
    failed_at_ = definitions_.size();
  }
  if (auto it = failed_.find(id); it != failed_.end()) {
    failure = it->second.failure;
    return false;
  }
  if (Walk(id, failure)) return true;
  if (failed_.size() >= std::max(kFailuresRemembered, definitions_.size())) {
    failed_.clear();
    texts_.Forgotten();
  }
  failed_.emplace(id, Remembered{failure, {}});
  return false;
}

bool SkipCheck::Walk(TypeId id, SkipFailure& failure) {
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
        failure = {SkipFailure::Kind::kUndefined, t};
        return false;
      case WireShape::kNoKind:
        failure = {SkipFailure::Kind::kNoKind, t};
        return false;
      case WireShape::kArray:
        reach(wire.definition.array_elem);
        break;
      case WireShape::kSequence:
        reach(wire.definition.slice_elem);
        break;
      case WireShape::kMap:
        reach(wire.definition.map_key);
        reach(wire.definition.map_elem);
        break;
      case WireShape::kRecord: {
        const RecordView& fields = wire.definition.fields;
        RecordView::Cursor cursor = fields.cursor();
        for (std::size_t i = 0; i < fields.size(); ++i) {
          const WireField field = cursor.At(i);
          if (field.name.empty()) {
            failure = {SkipFailure::Kind::kEmptyFieldName, t};
            return false;
          }
          reach(field.id);
        }
        break;
      }
      default:
        break;  // scalars, interface values and self-encoded data reach nothing
    }
  }
  skippable_.insert(seen.begin(), seen.end());
  return true;
}

}  // namespace fnrt::valuestream
