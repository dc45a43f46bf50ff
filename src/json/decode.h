#pragma once

// Typed decoding of a JSON text into C++ values.
//
// Targets (json::Decodable): std::string, bool, the integer types other than
// the character types, float, double, json::RawJson, described records
// (base::DescribedRecord: each described field is the JSON key of its
// declared name), std::vector<T>, std::array<T, N>, std::map and
// std::unordered_map from std::string to T, std::optional<T>, and every
// nesting of these.
//
// DecodeJson reads the text in two passes. First it must be one well-formed
// JSON value (CheckJsonSyntax); otherwise its "SyntaxError" is the result
// and nothing is decoded. Then the value is decoded into `out`, which keeps
// its values wherever the text has nothing for them:
//
//   text \ target  record, map   list, array   string   bool   number    optional<T>   RawJson
//   object         decoded       mismatch      mismatch mism.  mismatch  as T          its text
//   array          mismatch      decoded (1)   mismatch mism.  mismatch  as T          its text
//   string         mismatch      mismatch      decoded  mism.  mismatch  as T          its text
//   number         STOPS         STOPS         STOPS    STOPS  (2)       as T          its text
//   true, false    mismatch      mismatch      mismatch dec.   mismatch  as T          its text
//   null           unchanged     unchanged     unch.    unch.  unch.     empty         "null"
//
//   (1) A list is replaced by the array's elements. A std::array<T, N> takes
//       an array of exactly N elements; another length is a mismatch.
//   (2) An integer type takes a number with no fraction and no exponent
//       (1.0 and 1e2 are refused) within its range; "-0" is 0. A float or
//       double takes the nearest value; a value too small for it becomes
//       zero; one beyond its largest finite value is a mismatch. A number
//       refused so is a mismatch of kind "number", recorded like the others.
//
// Records: object keys are matched with json::MatchKey against the field
// names (an exact match first, else the first name equal under simple case
// folding); the value of a key that matches nothing is skipped unchecked. A
// field given twice is decoded twice, the later value over the earlier.
// Maps: each entry replaces the one of its key and the others are kept (maps
// merge); an entry's value is decoded into a default T, so null stores T().
// Lists: each element is decoded into a default T. An optional that held
// nothing takes a value only when the text's value fits T. A mismatch leaves
// its target unchanged (a map entry or a list element then holds T()).
// Strings are unescaped as json::Reader does, so they are valid UTF-8;
// RawJson takes the value's text exactly, without the whitespace around it.
//
// A mismatch is an "UnmarshalTypeError" (json::TypeMismatch) naming the
// value's kind and the target by json::kTypeName: "into field <Record>.<key>"
// while a member context is set, else "into value". A matched record key sets
// the context (the record's described name, or "record" if it has none, and
// the key as declared); every comma between the members of any object clears
// it. A mismatch marked STOPS above ends decoding at once and is the result;
// any other is recorded, the value skipped and decoding goes on; the first
// one recorded is then the result.
//
// Nesting: each object or array decoded into a record, list, array or map is
// a level; past kMaxDecodeDepth levels decoding stops with a
// "NestingDepthError". Only recursive types (a record holding a list of
// itself) can reach it; it keeps hostile input from exhausting the stack.
// Values skipped or taken as RawJson are not decoded and cost no depth.
//
// On failure `out` may be partly decoded.

#include <string_view>

#include "fnrt/base/error.h"
#include "fnrt/json/syntax.h"
#include "fnrt/json/typed_decoder.h"

namespace json {

using base::Error;

template <class T>
concept Decodable = internal::IsDecodable<T>::value;

// Decodes the JSON text `text` into `out` by the rules above.
template <Decodable T>
Error DecodeJson(std::string_view text, T& out) {
  if (Error syntax = CheckJsonSyntax(text)) return syntax;
  internal::Decoder decoder(text);
  if (Error stop = decoder.Decode(out)) return stop;
  return decoder.first_mismatch();
}

}  // namespace json
