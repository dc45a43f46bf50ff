#pragma once

#include <string_view>

namespace json {

// How many objects and arrays may nest inside one value decoded by
// DecodeJson. Each level costs two or three stack frames of the decoder, and
// a recursive type (a record holding a list of itself) follows the input as
// deep as it goes; 1000 levels stay far inside a worker thread's stack, while
// real events nest a handful of levels.
inline constexpr int kMaxDecodeDepth = 1000;

// Type name of the error for a value nesting deeper than kMaxDecodeDepth, whose
// message is "json: value nests more than 1000 levels deep".
inline constexpr std::string_view kNestingDepthErrorType = "NestingDepthError";

}  // namespace json
