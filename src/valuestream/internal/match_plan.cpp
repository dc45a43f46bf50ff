/*
 * Works out how values of a wire type go into a local type and caches the result for each pair of
 * the two. Prepare starts the recursion in Build, which descends through pointers, elements, keys
 * and record fields. Build has two ways to fail: an Error, or no error with a null plan, which
 * means the types do not match and leaves the wording to the caller. Entries made during one
 * Prepare are listed in added_ so that a failure can remove them together.
 */
#include "fnrt/valuestream/internal/match_plan.h"

#include <string>

#include "fnrt/valuestream/nesting_limit.h"
#include "fnrt/valuestream/type_registry.h"

namespace valuestream {
namespace {

std::size_t SendableFieldCount(const TypeInfo& record) {
  std::size_t n = 0;
  for (const FieldInfo& field : record.fields) n += (field.sendable && field.type != nullptr) ? 1 : 0;
  return n;
}

// Null is not a failure: BuildRecord then treats the peer's field as one to skip.
const FieldInfo* LocalFieldNamed(const TypeInfo& record, std::string_view name) {
  if (!IsExportedName(name)) return nullptr;
  for (const FieldInfo& field : record.fields) {
    if (field.sendable && field.type != nullptr && field.name == name) return &field;
  }
  return nullptr;
}

}  // namespace

Error MatchPlans::Prepare(const TypeInfo& local, TypeId wire, bool top_level, const DecodePlan*& plan) {
  added_.clear();
  Error error = Build(local, wire, 0, plan);
  if (!error && plan == nullptr) {
    error = FormatError("type mismatch: cannot read wire type id " + std::to_string(wire) + " into " +
                        PrintedName(local));
  }
  if (error) {
    // Finished entries must go too, since a plan inside a recursive record may point to the
    // enclosing record's half-filled plan.
    Rollback();
    plan = nullptr;
    return error;
  }
  added_.clear();
  const TypeInfo& record = Dereferenced(local);
  if (top_level && record.kind == Kind::kRecord) {
    // The match counts sit on the record's own plan, below one plan per pointer level.
    const DecodePlan* body = plan;
    while (body->local->kind == Kind::kPointer) body = body->elem;
    // A peer record with fields A and B fails against a local record whose one sendable field is
    // X, but passes if the local record has no sendable fields. The plans stay cached, because the
    // same pair is accepted when nested in another value.
    if (body->received_with_fields && body->matched == 0 && SendableFieldCount(record) > 0) {
      plan = nullptr;
      return FormatError("type mismatch: no fields matched compiling decoder for " +
                         std::string(record.name));
    }
  }
  return Error();
}

DecodePlan& MatchPlans::Add(const TypeInfo& local, TypeId wire) {
  const Key key{&local, wire};
  // The pair can already exist: a list whose element record contains that same list is added by
  // the inner Build first. The entry is then reused, so plans that point to it stay valid.
  auto [it, inserted] = plans_.emplace(key, std::make_unique<DecodePlan>());
  added_.push_back(key);
  it->second->local = &local;
  it->second->wire = wire;
  return *it->second;
}

void MatchPlans::Rollback() {
  for (const Key& key : added_) plans_.erase(key);
  added_.clear();
}

Error MatchPlans::Build(const TypeInfo& local, TypeId wire, int depth, const DecodePlan*& plan) {
  plan = nullptr;
  // A hit also ends the recursion for a record that reaches itself.
  if (auto it = plans_.find(Key{&local, wire}); it != plans_.end()) {
    plan = it->second.get();
    return Error();
  }
  if (depth > kMaxNestingDepth) return NestingTooDeep();

  const DecodePlan* elem = nullptr;
  const DecodePlan* key = nullptr;
  switch (local.kind) {
    case Kind::kRecord:
      return BuildRecord(local, wire, depth, plan);
    case Kind::kPointer:
      // A pointer is judged by what it points to, through every level.
      if (Error error = Build(local.elem(), wire, depth, elem); error || elem == nullptr) return error;
      break;
    case Kind::kList: {
      TypeId wire_elem = 0;
      if (!SequenceElement(definitions_, wire, wire_elem)) return Error();
      // When the elements do not match, error is empty and plan is still null, so this return
      // passes the mismatch up.
      if (Error error = Build(local.elem(), wire_elem, depth + 1, elem); error || elem == nullptr)
        return error;
      break;
    }
    case Kind::kArray: {
      const TypeDefinition* def = definitions_.Find(wire);
      // The sign is tested before the cast, which would turn a Len of -1 into
      // 18446744073709551615.
      if (def == nullptr || !def->ArrayDef || def->ArrayDef->Len < 0 ||
          static_cast<std::uint64_t>(def->ArrayDef->Len) != local.length) {
        return Error();
      }
      if (Error error = Build(local.elem(), def->ArrayDef->Elem, depth + 1, elem); error || elem == nullptr) {
        return error;
      }
      break;
    }
    case Kind::kMap: {
      const TypeDefinition* def = definitions_.Find(wire);
      if (def == nullptr || !def->MapDef) return Error();
      if (Error error = Build(local.key(), def->MapDef->Key, depth + 1, key); error || key == nullptr)
        return error;
      if (Error error = Build(local.elem(), def->MapDef->Elem, depth + 1, elem); error || elem == nullptr) {
        return error;
      }
      break;
    }
    case Kind::kSelfEncoding: {
      // Self-encoded data goes only into a local type that decodes itself in
      // the same form.
      const TypeDefinition* def = definitions_.Find(wire);
      const bool same_form =
          def != nullptr && ((local.form == SelfEncodingForm::kEncoder && def->EncoderDef) ||
                             (local.form == SelfEncodingForm::kBinaryMarshaler && def->BinaryMarshalerDef));
      if (!same_form || local.decode_self == nullptr) return Error();
      break;
    }
    default:
      // Only the kind is compared, not the width: local 8-bit and 64-bit integers match the same
      // wire id.
      if (wire != PredefinedScalarId(local.kind)) return Error();
      break;
  }
  DecodePlan& made = Add(local, wire);
  made.elem = elem;
  made.key = key;
  plan = &made;
  return Error();
}

Error MatchPlans::BuildRecord(const TypeInfo& local, TypeId wire, int depth, const DecodePlan*& plan) {
  // Unlike the other kinds, a record reports a mismatch as an Error of its own.
  const RecordLayout found = FindRecordLayout(definitions_, wire);
  if (found.status == RecordLayout::Status::kUnknown) return FormatError("unknown type id or corrupted data");
  if (found.status == RecordLayout::Status::kNotRecord) {
    return FormatError("type mismatch in decoder: want struct type " + PrintedName(local) +
                       "; got non-struct");
  }
  const StructDef& layout = *found.layout;
  // Entered before its fields, so a record that reaches itself finds this plan.
  DecodePlan& made = Add(local, wire);
  made.received_with_fields = found.received && !layout.Field.empty();
  // Steps follow the peer's field order. If the peer sends A, B, C and the local record has C and
  // A, steps 0 and 2 get plans, step 1 keeps only its wire id, and matched ends at 2.
  made.fields.resize(layout.Field.size());
  for (std::size_t i = 0; i < layout.Field.size(); ++i) {
    const FieldDef& wire_field = layout.Field[i];
    if (wire_field.Name.empty()) {
      return FormatError("empty name for remote field of type " + layout.CommonDef.Name);
    }
    FieldStep step;
    step.wire = wire_field.Id;
    if (const FieldInfo* field = LocalFieldNamed(local, wire_field.Name)) {
      const DecodePlan* field_plan = nullptr;
      if (Error error = Build(field->type(), wire_field.Id, depth + 1, field_plan)) return error;
      if (field_plan == nullptr) {
        return FormatError("wrong type (" + PrintedName(field->type()) + ") for received field " +
                           layout.CommonDef.Name + "." + wire_field.Name);
      }
      step.access = field->access;
      step.plan = field_plan;
      step.name = field->name;
      ++made.matched;
    } else if (Error error = skips_.Check(wire_field.Id)) {
      // A field without a local counterpart must still have a wire type that can be skipped, or
      // the whole record is refused.
      return error;
    }
    made.fields[i] = step;
  }
  plan = &made;
  return Error();
}

}  // namespace valuestream
