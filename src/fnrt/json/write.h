#pragma once

// Writing C++ values as JSON text.
//
// Kinds (json::Writable), and what each is written as:
//   std::string, std::string_view,    a JSON string, by AppendJsonString
//   const char*, char arrays          (a null const char* is null; an array
//                                     ends at its first NUL or its end)
//   bool                              true or false
//   integers                          their decimal digits
//   float, double                     the shortest text that reads back as
//                                     the same value (std::to_chars: 0.1,
//                                     1e+20, -0); NaN and the infinities
//                                     are an "UnsupportedValueError"
//   described records                 an object of every described field, by
//                                     declared name, in declaration order
//   std::vector, std::array           an array
//   std::map<std::string, T>          an object in key order; the keys of an
//   std::unordered_map<std::string,T> unordered map are sorted first, so the
//                                     text is the same for the same content
//   std::optional<T>                  its value, or null when empty
//   std::nullptr_t                    null
//   json::RawJson                     its text, once CheckJsonSyntax accepts
//                                     it, without the whitespace around it;
//                                     else that check's "SyntaxError"
// No whitespace is written between tokens.
//
// A failure is the result, and `out` then holds exactly what it held before
// the call. Writing allocates only to grow `out` (and, for an unordered map,
// to sort its keys).

#include <cstdint>
#include <string>
#include <vector>

#include "fnrt/base/error.h"
#include "fnrt/json/typed_writer.h"

namespace fnrt::json {

using base::Error;

template <class T>
concept Writable = internal::IsWritable<T>::value;

// Appends the JSON text of `value` to `out` by the rules above.
template <Writable T>
Error AppendJson(const T& value, std::string& out) {
  return internal::AppendValue(value, out);
}
template <Writable T>
Error AppendJson(const T& value, std::vector<std::uint8_t>& out) {
  return internal::AppendValue(value, out);
}

}  // namespace fnrt::json
