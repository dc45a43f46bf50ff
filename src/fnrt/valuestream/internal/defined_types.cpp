/*
 * Keeps one byte per TypeId for committed definitions and a short list for pending ones, and walks
 * a type's references depth first to find those in neither.
 */
#include "fnrt/valuestream/internal/defined_types.h"

#include <algorithm>

namespace fnrt::valuestream {

bool DefinedTypes::Contains(const RegisteredType& type) const {
  const std::size_t index = static_cast<std::size_t>(type.id - kFirstRegisteredTypeId);
  if (index < defined_.size() && defined_[index] != 0) return true;
  return std::find(pending_.begin(), pending_.end(), &type) != pending_.end();
}

void DefinedTypes::CommitEach() {
  for (const RegisteredType* type : pending_) {
    const std::size_t index = static_cast<std::size_t>(type->id - kFirstRegisteredTypeId);
    // With defined_ empty, an id 3 above kFirstRegisteredTypeId grows it to 4 entries; the skipped
    // ones are zero, which reads as not defined.
    if (index >= defined_.size()) defined_.resize(index + 1);
    defined_[index] = 1;
  }
  pending_.clear();
}

void DefinedTypes::CollectMissing(const RegisteredType& root, std::vector<const RegisteredType*>& missing) {
  missing.clear();
  visited_.clear();
  Walk(root, missing);
}

void DefinedTypes::Walk(const RegisteredType& type, std::vector<const RegisteredType*>& missing) {
  if (!type.definition) return;  // predefined
  if (std::find(visited_.begin(), visited_.end(), &type) != visited_.end()) return;
  // Marked before descending, so types that reach each other end the recursion.
  visited_.push_back(&type);
  if (!Contains(type)) missing.push_back(&type);
  for (const RegisteredType* reached : type.reaches) Walk(*reached, missing);
}

}  // namespace fnrt::valuestream
