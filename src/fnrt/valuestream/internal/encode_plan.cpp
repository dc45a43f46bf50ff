/*
 * Compiles each local type into a plan once, recursing into fields, elements and keys, and answers
 * later requests from recent_ or by_type_.
 */
#include "fnrt/valuestream/internal/encode_plan.h"

namespace fnrt::valuestream {

EncodePlan& EncodePlans::For(const TypeInfo& type) {
  if (EncodePlan* recent = recent_.Find(&type)) return *recent;
  if (auto it = by_type_.find(&type); it != by_type_.end()) {
    recent_.Remember(&type, it->second);
    return *it->second;
  }
  // The recursion below appends more plans while this reference is in use; growing a deque at its
  // end never moves them.
  EncodePlan& plan = storage_.emplace_back();
  plan.type = &type;
  by_type_.emplace(&type, &plan);  // before what it reaches, which may reach it again
  const auto slot = [this](const TypeInfo& declared) {
    return EncodeSlot{&declared, &For(Dereferenced(declared))};
  };
  switch (type.kind) {
    case Kind::kRecord: {
      std::size_t number = 0;
      for (const FieldInfo& field : type.fields) {
        if (!field.sendable) continue;
        // Skipped fields take no number: if the second of three is not sendable, the others get 0
        // and 1.
        plan.fields.push_back(EncodePlan::Field{number++, field.access, slot(field.type())});
      }
      plan.no_exported_fields = !type.fields.empty() && plan.fields.empty();
      break;
    }
    case Kind::kList:
    case Kind::kArray:
      plan.elem = slot(type.elem());
      break;
    case Kind::kMap:
      plan.key = slot(type.key());
      plan.elem = slot(type.elem());
      break;
    default:
      break;
  }
  return plan;
}

}  // namespace fnrt::valuestream
