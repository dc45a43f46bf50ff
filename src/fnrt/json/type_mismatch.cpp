/*
 * Builds the text of type-mismatch errors: TypeMismatch turns a kind, record and key into words
 * and hands them to TypeMismatchInto, which assembles the message and gives the error its type.
 */
#include "fnrt/json/type_mismatch.h"

#include <string>

namespace fnrt::json {

std::string_view KindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::kObject:
      return "object";
    case ValueKind::kArray:
      return "array";
    case ValueKind::kString:
      return "string";
    case ValueKind::kBool:
      return "bool";
    case ValueKind::kNull:
      return "null";
    // Peek reports any byte that begins no other kind as a number, so the fallback word is
    // "number".
    case ValueKind::kNumber:
    case ValueKind::kEnd:  // never at a value of a checked text
      break;
  }
  return "number";
}

Error TypeMismatchInto(std::string_view what, std::string_view place, std::string_view type,
                       std::string_view reason) {
  std::string message = "json: cannot unmarshal ";
  message += what;
  message += " into ";
  message += place;
  message += " of type ";
  message += type;
  if (!reason.empty()) {
    message += ": ";
    message += reason;
  }
  return Error(std::move(message), std::string(kUnmarshalTypeErrorType));
}

Error TypeMismatch(ValueKind found, std::string_view record, std::string_view key, std::string_view type) {
  // Without a key, `record` is ignored. With "Item", "id" and "int64", a string gives "json:
  // cannot unmarshal string into field Item.id of type int64".
  if (key.empty()) return TypeMismatchInto(KindName(found), "value", type, {});
  std::string place = "field ";
  place += record;
  place += '.';
  place += key;
  return TypeMismatchInto(KindName(found), place, type, {});
}

}  // namespace fnrt::json
