#pragma once

// Typed decoding of a JSON text into C++ values.
//
// Targets (json::Decodable): std::string, bool, the integer types other than
// the character types, float, double, json::RawJson, described records
// (base::DescribedRecord: each field under its JSON key, its declared name
// unless a key of its own or the record's naming rule says otherwise, see
// record_rules.h), std::vector<T>, std::array<T, N>, std::map and
// std::unordered_map from std::string to T, std::optional<T>, and every
// nesting of these.
//
// DecodeJson reads the text in two passes. First it must be one well-formed
// JSON value; otherwise the result is the "SyntaxError" of CheckJsonSyntax
// with the line, the column and the offset from 0 of the byte it names
// (CheckJsonSyntaxAtByte), so {"items":} and {"items":[1, give
//   invalid character '}' looking for beginning of value at line 1, column 10 (byte 9)
//   unexpected end of JSON input at line 1, column 13 (byte 12)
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
// Records: object keys are matched with json::MatchKey against the fields'
// keys (an exact match first, else the first key equal under simple case
// folding); the value of a key that matches nothing is skipped unchecked. A
// field given twice is decoded twice, the later value over the earlier.
// A strict record (record_rules.h) matches keys exactly, and refuses a key
// that matches nothing and a field given twice; any record refuses a
// missing field marked required (a null value counts as given):
//   unknown field <key> in <record>     "UnknownFieldError", the key as given
//   duplicate field <key> in <record>   "DuplicateFieldError"
//   missing field <key> in <record>     "MissingFieldError", the first missing
// with <record> the record's path (below), such as "Order" or
// "Order.shipTo"; each is recorded like a mismatch, the value skipped.
// Maps: each entry replaces the one of its key and the others are kept (maps
// merge); an entry's value is decoded into a default T, so null stores T().
// Lists: each element is decoded into a default T. An optional that held
// nothing takes a value only when the text's value fits T. A mismatch leaves
// its target unchanged (a map entry or a list element then holds T()).
// Strings are unescaped as json::Reader does, so they are valid UTF-8;
// RawJson takes the value's text exactly, without the whitespace around it.
//
// A mismatch is an "UnmarshalTypeError" whose message names the value's kind,
// where the value stands and the target's type (json::kTypeName):
//   json: cannot unmarshal <kind> into <place> of type <type>
// and, for a number that a number type refuses, the number and why:
//   json: cannot unmarshal number <literal> into <place> of type <type>: <why>
// <why> is "a fraction" or "an exponent" (integer types only), else
// "out of range for <type>". <place> is the path from the event's root:
//   value                        the root itself
//   field Order.ship_to.zip      below a root record (its described name, or
//                                "record"), then each member by its JSON key
//                                after a ".",
//   field Order.items[2]         each list or array element by its index
//                                from 0 in brackets,
//   field Order.quantities["tea"]  each map entry by its key, as a JSON
//                                string, in brackets;
//   value[2], value["tea"].zip   the same below a root that is no record.
// So {"items":["a","b",3]} into a record Order with a list of strings gives
//   json: cannot unmarshal number into field Order.items[2] of type string
// and {"quantity":1.5} into an int32 member
//   json: cannot unmarshal number 1.5 into field Order.quantity of type int32: a fraction
// A mismatch marked STOPS above ends decoding at once and is the result;
// any other is recorded, the value skipped and decoding goes on; the first
// one recorded is then the result.
//
// DecodeOptions changes two things for the client context's reading: its
// wording (member_context: a syntax error without its offset, a mismatch
// placed by the member being decoded, "field ClientApplication.app_title",
// or "value" after a comma between members), and whether anything is kept
// (check_only: the same walk and result with no text stored).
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

namespace fnrt::json {

using base::Error;

template <class T>
concept Decodable = internal::IsDecodable<T>::value;

// Decodes the JSON text `text` into `out` by the rules above.
template <Decodable T>
Error DecodeJson(std::string_view text, T& out, const DecodeOptions& options = {}) {
  if (Error syntax = options.member_context ? CheckJsonSyntax(text) : CheckJsonSyntaxAtByte(text))
    return syntax;
  internal::Decoder decoder(text, internal::RootName<T>(), options);
  if (Error stop = decoder.Decode(out)) return stop;
  return decoder.first_mismatch();
}

}  // namespace fnrt::json
