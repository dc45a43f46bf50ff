#pragma once

#include <string_view>

#include "fnrt/base/error.h"
#include "fnrt/json/reader.h"

namespace fnrt::json {

using base::Error;

// Type name of the errors for well-formed JSON of the wrong kinds.
inline constexpr std::string_view kUnmarshalTypeErrorType = "UnmarshalTypeError";

// The "UnmarshalTypeError" for a value of kind `found` that does not fit a
// target of type `type`:
//   json: cannot unmarshal <kind> into field <record>.<key> of type <type>
// when `key` names the member being decoded, or, with an empty `key`,
//   json: cannot unmarshal <kind> into value of type <type>
// The kind is "object", "array", "string", "number", "bool" or "null".
Error TypeMismatch(ValueKind found, std::string_view record, std::string_view key, std::string_view type);

// The word TypeMismatch uses for a value of kind `kind`.
std::string_view KindName(ValueKind kind);

// The "UnmarshalTypeError"
//   json: cannot unmarshal <what> into <place> of type <type>
// followed by ": <reason>" when `reason` is not empty.
Error TypeMismatchInto(std::string_view what, std::string_view place, std::string_view type,
                       std::string_view reason);

}  // namespace fnrt::json
