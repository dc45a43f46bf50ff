#include "fnrt/valuestream/internal/match_plan.h"

#include <algorithm>
#include <string>

#include "fnrt/valuestream/internal/quoted_name.h"
#include "fnrt/valuestream/nesting_limit.h"
#include "fnrt/valuestream/type_registry.h"

namespace fnrt::valuestream {
namespace {

// Failures remembered at most, per connection, beyond one per definition
// stored; past it the memory starts again empty.
constexpr std::size_t kFailuresRemembered = 1024;

std::size_t SendableFieldCount(const TypeInfo& record) {
  std::size_t n = 0;
  for (const FieldInfo& field : record.fields) n += (field.sendable && field.type != nullptr) ? 1 : 0;
  return n;
}

// A name that is not exported, or whose local field is not sendable, counts as no match, so the
// wire field is skipped rather than refused.
const FieldInfo* LocalFieldNamed(const TypeInfo& record, std::string_view name) {
  if (!IsExportedName(name)) return nullptr;
  for (const FieldInfo& field : record.fields) {
    if (field.sendable && field.type != nullptr && field.name == name) return &field;
  }
  return nullptr;
}

}  // namespace

Error MatchPlans::Prepare(const TypeInfo& local, TypeId wire, bool top_level, const DecodePlan*& plan) {
  const Key key{&local, wire};
  plan = recent_.Find(key);
  if (plan == nullptr) {
    if (Error error = Find(key, plan)) return error;
    recent_.Remember(key, plan);
  }
  const TypeInfo& record = Dereferenced(local);
  if (top_level && record.kind == Kind::kRecord) {
    const DecodePlan* body = plan;
    while (body->local->kind == Kind::kPointer) body = body->elem;
    if (body->received_with_fields && body->steps.empty() && SendableFieldCount(record) > 0) {
      plan = nullptr;
      return FormatError("type mismatch: no fields matched compiling decoder for " +
                         std::string(record.name));
    }
  }
  return Error();
}

Error MatchPlans::Find(const Key& key, const DecodePlan*& plan) {
  const TypeInfo& local = *key.local;
  const TypeId wire = key.wire;
  // A remembered failure holds while neither a definition nor a plan has
  // been added since: the outcome depends on nothing else.
  const std::size_t state = definitions_.size() + plans_.size() * (std::size_t{1} << 32);
  if (failed_at_ != state) {
    failed_.clear();
    texts_.Forgotten();
    failed_at_ = state;
  }
  if (auto it = failed_.find(key); it != failed_.end()) {
    plan = nullptr;
    return TextOf(it->second);
  }
  added_.clear();
  bool built = Build(local, wire, 0, plan);
  if (built && plan == nullptr) built = Fail(Failure::Of(Failure::Kind::kCannotRead, &local, wire));
  if (!built) {
    Rollback();
    plan = nullptr;
    using K = Failure::Kind;
    if (failure_.kind == K::kUnknownType || failure_.kind == K::kNotRecord ||
        failure_.kind == K::kCannotRead) {
      return Describe(failure_);  // found by a lookup or two, as cheap as remembering
    }
    if (failed_.size() >= std::max(kFailuresRemembered, definitions_.size())) {
      failed_.clear();
      texts_.Forgotten();
    }
    return TextOf(failed_.emplace(key, Remembered{failure_, {}}).first->second);
  }
  added_.clear();
  return Error();
}

Error MatchPlans::TextOf(Remembered& remembered) {
  return texts_.Text(remembered.text, skips_.names_generation(),
                     [&] { return Describe(remembered.failure); });
}

// A failure holds TypeIds and a field number, not names, so the layout is looked up again here to
// word it.
Error MatchPlans::Describe(const Failure& failure) const {
  using K = Failure::Kind;
  switch (failure.kind) {
    case K::kCannotRead:
      return FormatError("type mismatch: cannot read wire type id " + std::to_string(failure.wire) +
                         " into " + PrintedName(*failure.local));
    case K::kUnknownType:
      return FormatError("unknown type id or corrupted data");
    case K::kNotRecord:
      return FormatError("type mismatch in decoder: want struct type " + PrintedName(*failure.local) +
                         "; got non-struct");
    case K::kEmptyFieldName:
      return FormatError("empty name for remote field of type " +
                         QuotedName(FindRecordLayout(definitions_, failure.wire).layout.name()));
    case K::kWrongFieldType: {
      const RecordView layout = FindRecordLayout(definitions_, failure.wire).layout;
      return FormatError("wrong type (" + PrintedName(*failure.local) + ") for received field " +
                         QuotedName(layout.name()) + "." +
                         QuotedName(layout.cursor().At(failure.field).name));
    }
    case K::kTooDeep:
      return NestingTooDeep();
    case K::kSkip:
      return skips_.Describe(failure.skip);
  }
  return Error();
}

DecodePlan& MatchPlans::Add(const TypeInfo& local, TypeId wire) {
  const Key key{&local, wire};
  // The pair can already be present: for a list of records that hold the same list, the inner list
  // is finished first. The outer one then reuses that node and writes the same values.
  auto [it, inserted] = plans_.try_emplace(key);
  added_.push_back(key);
  it->second.local = &local;
  it->second.wire = wire;
  return it->second;
}

void MatchPlans::Rollback() {
  // A key listed twice does no harm, as the second erase finds nothing.
  for (const Key& key : added_) plans_.erase(key);
  added_.clear();
}

bool MatchPlans::Build(const TypeInfo& local, TypeId wire, int depth, const DecodePlan*& plan) {
  plan = nullptr;
  // This lookup comes before the depth check and is what ends the recursion of a record that
  // contains itself. The plan found may still be gaining steps, so only its address may be used
  // here.
  if (auto it = plans_.find(Key{&local, wire}); it != plans_.end()) {
    plan = &it->second;
    return true;
  }
  // Lists, arrays, maps and record fields each add one level; a pointer passes its depth on
  // unchanged.
  if (depth > kMaxNestingDepth) return Fail(Failure::Of(Failure::Kind::kTooDeep));

  const DecodePlan* elem = nullptr;
  const DecodePlan* key = nullptr;
  switch (local.kind) {
    case Kind::kRecord:
      return BuildRecord(local, wire, depth, plan);
    case Kind::kPointer:
      // A pointer is judged by what it points to, through every level.
      if (!Build(local.elem(), wire, depth, elem)) return false;
      if (elem == nullptr) return true;
      break;
    case Kind::kList: {
      TypeId wire_elem = 0;
      if (!SequenceElement(definitions_, wire, wire_elem)) return true;
      if (!Build(local.elem(), wire_elem, depth + 1, elem)) return false;
      if (elem == nullptr) return true;
      break;
    }
    case Kind::kArray: {
      const std::optional<ReceivedType> def = definitions_.Find(wire);
      // The negative check must precede the cast, which would turn a length of -1 into 2^64 - 1.
      if (!def || !def->array || def->array_len < 0 ||
          static_cast<std::uint64_t>(def->array_len) != local.length) {
        return true;
      }
      if (!Build(local.elem(), def->array_elem, depth + 1, elem)) return false;
      if (elem == nullptr) return true;
      break;
    }
    case Kind::kMap: {
      const std::optional<ReceivedType> def = definitions_.Find(wire);
      if (!def || !def->map) return true;
      if (!Build(local.key(), def->map_key, depth + 1, key)) return false;
      if (key == nullptr) return true;
      if (!Build(local.elem(), def->map_elem, depth + 1, elem)) return false;
      if (elem == nullptr) return true;
      break;
    }
    case Kind::kSelfEncoding: {
      // Self-encoded data goes only into a local type that decodes itself in
      // the same form.
      const std::optional<ReceivedType> def = definitions_.Find(wire);
      const bool same_form =
          def && ((local.form == SelfEncodingForm::kEncoder && def->encoder) ||
                  (local.form == SelfEncodingForm::kBinaryMarshaler && def->binary_marshaler));
      if (!same_form || local.decode_self == nullptr) return true;
      break;
    }
    default:
      if (wire != PredefinedScalarId(local.kind)) return true;
      break;
  }
  // Unlike a record, this plan is entered only after its parts are accepted, so a refused type
  // adds no entry of its own.
  DecodePlan& made = Add(local, wire);
  made.elem = elem;
  made.key = key;
  plan = &made;
  return true;
}

bool MatchPlans::BuildRecord(const TypeInfo& local, TypeId wire, int depth, const DecodePlan*& plan) {
  const RecordLayout found = FindRecordLayout(definitions_, wire);
  if (found.status == RecordLayout::Status::kUnknown) return Fail(Failure::Of(Failure::Kind::kUnknownType));
  if (found.status == RecordLayout::Status::kNotRecord)
    return Fail(Failure::Of(Failure::Kind::kNotRecord, &local));
  // Entered before its fields, so a record that reaches itself finds this plan.
  DecodePlan& made = Add(local, wire);
  made.field_count = static_cast<std::uint32_t>(found.layout.size());
  made.received_with_fields = found.received && !found.layout.empty();
  RecordView::Cursor fields = found.layout.cursor();
  for (std::size_t i = 0; i < found.layout.size(); ++i) {
    const WireField wire_field = fields.At(i);
    // Checked before matching, so a nameless field fails the whole record even if no local field
    // would have wanted it.
    if (wire_field.name.empty()) return Fail(Failure::Of(Failure::Kind::kEmptyFieldName, nullptr, wire));
    if (const FieldInfo* field = LocalFieldNamed(local, wire_field.name)) {
      const DecodePlan* field_plan = nullptr;
      if (!Build(field->type(), wire_field.id, depth + 1, field_plan)) return false;
      // Inside a record a refusal becomes a failure. The wire record and field number are kept
      // with it, so that the message can name the field.
      if (field_plan == nullptr)
        return Fail(Failure::Of(Failure::Kind::kWrongFieldType, &field->type(), wire, i));
      // Numbers ascend but may have gaps: wire fields A, B, C with local fields A and C give steps
      // 0 and 2 and a field_count of 3.
      made.steps.push_back(FieldStep{static_cast<std::uint32_t>(i), field, field_plan});
    } else {
      // An unmatched field gets no step, but it must be skippable, or the record is refused now
      // rather than while a value is being read.
      Failure failure = Failure::Of(Failure::Kind::kSkip);
      if (!skips_.Check(wire_field.id, failure.skip)) return Fail(failure);
    }
  }
  plan = &made;
  return true;
}

}  // namespace fnrt::valuestream
