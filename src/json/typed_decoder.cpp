/*
 * Reports values that do not fit their target, either by recording the first mismatch so that
 * decoding can go on or by returning an error, and counts array elements ahead of the reader.
 */
#include "fnrt/json/typed_decoder.h"

#include "fnrt/json/type_mismatch.h"

namespace json::internal {

Error Decoder::Refuse(std::string_view type) {
  refused_ = true;
  const ValueKind kind = reader_.Peek();
  // Returned at once, with the value left unread; other kinds are skipped and yield success.
  if (kind == ValueKind::kNumber || kind == ValueKind::kEnd) {
    return TypeMismatch(kind, context_record_, context_key_, type);
  }
  if (first_mismatch_.ok()) first_mismatch_ = TypeMismatch(kind, context_record_, context_key_, type);
  reader_.SkipValue();
  return Error();
}

void Decoder::RefuseNumber(std::string_view type) {
  refused_ = true;
  if (first_mismatch_.ok())
    first_mismatch_ = TypeMismatch(ValueKind::kNumber, context_record_, context_key_, type);
}

Error Decoder::NestingTooDeep() {
  return Error("json: value nests more than " + std::to_string(kMaxDecodeDepth) + " levels deep",
               std::string(kNestingDepthErrorType));
}

// Counts on a separate reader, so reader_ does not move. Counting stops one past the limit: five
// elements with limit 2 give 3.
std::size_t Decoder::CountElements(std::size_t limit) const {
  Reader probe(text_.substr(reader_.position()));
  if (!probe.EnterArray()) return 0;
  std::size_t count = 0;
  do {
    if (++count > limit) break;
    probe.SkipValue();
  } while (probe.NextElement());
  return count;
}

}  // namespace json::internal
