/*
 * Builds a type-mismatch error from the kind of value found, the target type and, when known, the
 * record member being filled.
 */
#include "fnrt/json/type_mismatch.h"

#include <string>

namespace json {

namespace {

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
    case ValueKind::kNumber:
    case ValueKind::kEnd:  // never at a value of a checked text
      break;
  }
  return "number";
}

}  // namespace

Error TypeMismatch(ValueKind found, std::string_view record, std::string_view key, std::string_view type) {
  std::string message = "json: cannot unmarshal ";
  message += KindName(found);
  // An empty key means no member is being filled, and `record` is then ignored. A string found for
  // key "env" of record "R" and type "T" reads "cannot unmarshal string into field R.env of type
  // T".
  if (!key.empty()) {
    message += " into field ";
    message += record;
    message += '.';
    message += key;
  } else {
    message += " into value";
  }
  message += " of type ";
  message += type;
  return Error(std::move(message), std::string(kUnmarshalTypeErrorType));
}

}  // namespace json
