#pragma once

#include <string_view>

#include "fnrt/base/error.h"

namespace fnrt::json {

using base::Error;

// Type name of the errors for text that is not one JSON value.
inline constexpr std::string_view kSyntaxErrorType = "SyntaxError";

// Checks that `text` is exactly one JSON value (RFC 8259), optionally
// surrounded by space, tab, carriage return and newline. Bytes of 0x80 and
// above are accepted inside strings as they stand.
//
// Returns a null Error for a well-formed text. Otherwise the error's type is
// "SyntaxError" and its message either names the first byte that cannot
// continue the text and where it stands, as in
//   invalid character 'x' looking for beginning of value
// or, for a text that stops while a value is still open,
//   unexpected end of JSON input
// The end of the text is judged as if one space followed it, so "1." reports
// the space ("invalid character ' ' after decimal point in numeric literal")
// while "{" is merely unfinished. Messages carry no position.
//
// Nesting depth is bounded only by the text: the open levels are kept as one
// bit each on the heap, and nothing recurses.
Error CheckJsonSyntax(std::string_view text);

// CheckJsonSyntax with the place of the error: the message ends with
// " at line L, column C (byte N)", N the offset from 0 of the byte it names,
// or the length of the text for an unexpected end (the space the end is
// judged as stands there too); L counts lines from 1, each ended by a
// newline, and C the characters (UTF-8 sequences) before that byte on its
// line, from 1, as in
//   invalid character 'x' looking for beginning of value at line 1, column 8 (byte 7)
//   unexpected end of JSON input at line 3, column 2 (byte 12)
Error CheckJsonSyntaxAtByte(std::string_view text);

}  // namespace fnrt::json
