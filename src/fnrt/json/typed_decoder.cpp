/*
 * Turns values that do not fit their targets into errors worded with their place in the text. A
 * mismatch takes one of two routes: stored in first_mismatch_, where the earliest one stays and
 * the walk goes on, or returned, which ends the walk. The place comes from state the templates
 * keep up to date as they descend, either the linked path steps or the last matched member.
 */
#include "fnrt/json/typed_decoder.h"

#include <string>
#include <vector>

#include "fnrt/json/type_mismatch.h"
#include "fnrt/json/writer.h"

namespace fnrt::json::internal {

namespace {

// Why a number literal that an integer type refuses does not fit it.
std::string NumberRefusal(std::string_view literal, std::string_view type, bool integer) {
  if (integer) {
    // The point is looked for first, so a refused 1.5e3 is "a fraction" and 1e3 "an exponent"; 300
    // for an int8 falls through to the range.
    if (literal.find('.') != std::string_view::npos) return "a fraction";
    if (literal.find_first_of("eE") != std::string_view::npos) return "an exponent";
  }
  return "out of range for " + std::string(type);
}

}  // namespace

Error Decoder::Refuse(std::string_view type) {
  // DecodeOptional reads this flag to empty an optional it had just filled.
  refused_ = true;
  const ValueKind kind = reader_.Peek();
  if (kind == ValueKind::kNumber || kind == ValueKind::kEnd) return Mismatch(KindName(kind), type, {});
  if (first_mismatch_.ok()) first_mismatch_ = Mismatch(KindName(kind), type, {});
  // Leaves the cursor after the value, where the caller looks for the next member or element.
  reader_.SkipValue();
  return Error();
}

void Decoder::RefuseNumber(std::string_view literal, std::string_view type, bool integer) {
  refused_ = true;
  if (first_mismatch_.ok()) {
    first_mismatch_ = Mismatch("number " + std::string(literal), type, NumberRefusal(literal, type, integer));
  }
}

Error Decoder::Mismatch(std::string_view what, std::string_view type, std::string_view reason) const {
  if (options_.member_context) {
    // In a map held by member m of record R, the first entry's mismatch says "field R.m"; the
    // comma then clears the key, so the second's says "value".
    if (context_key_.empty()) return TypeMismatchInto(what, "value", type, reason);
    return TypeMismatchInto(what, "field " + std::string(context_record_) + "." + std::string(context_key_),
                            type, reason);
  }
  if (path_ == nullptr) return TypeMismatchInto(what, "value", type, reason);
  const std::string path = PathText(path_);
  return TypeMismatchInto(what, root_.empty() ? path : "field " + path, type, reason);
}

void Decoder::RefuseField(std::string_view type, std::string_view what, std::string_view key,
                          const PathStep* record) {
  if (!first_mismatch_.ok()) return;
  std::string message(what);
  message += key;
  message += " in ";
  message += PathText(record);
  first_mismatch_ = Error(std::move(message), std::string(type));
}

std::string Decoder::PathText(const PathStep* innermost) const {
  std::vector<const PathStep*> steps;
  // Steps link from the inside out, so they are gathered first and spelled in reverse.
  for (const PathStep* step = innermost; step != nullptr; step = step->outer) steps.push_back(step);
  std::string place = root_.empty() ? "value" : std::string(root_);
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    switch ((*step)->kind) {
      case PathStep::Kind::kMember:
        place += '.';
        place += (*step)->name;
        break;
      case PathStep::Kind::kElement:
        place += '[';
        place += std::to_string((*step)->index);
        place += ']';
        break;
      case PathStep::Kind::kEntry:
        place += '[';
        (void)AppendJsonString((*step)->name, place);
        place += ']';
        break;
    }
  }
  return place;
}

Error Decoder::NestingTooDeep() {
  return Error("json: value nests more than " + std::to_string(kMaxDecodeDepth) + " levels deep",
               std::string(kNestingDepthErrorType));
}

std::size_t Decoder::CountElements(std::size_t limit) const {
  Reader probe(text_.substr(reader_.position()));
  if (!probe.EnterArray()) return 0;
  std::size_t count = 0;
  do {
    // Stops early on long arrays: with limit 3, a thousand elements give 4 after three skips,
    // enough for DecodeFixedArray to refuse before indexing past its target.
    if (++count > limit) break;
    probe.SkipValue();
  } while (probe.NextElement());
  return count;
}

}  // namespace fnrt::json::internal
