#pragma once

#include <string_view>

namespace fnrt::json {

// How many objects and arrays may nest inside one value decoded by
// DecodeJson. Each level costs a stack frame or two of the decoder, and a
// recursive type (a record holding a list of itself) follows the input as
// deep as it goes. A record that holds a list of itself takes about 0.1 KiB
// of stack per level in an optimised build, so the limit costs some 128 KiB
// of a worker thread's 512 KiB; real events nest a handful of levels.
inline constexpr int kMaxDecodeDepth = 1000;

// Type name of the error for a value nesting deeper than kMaxDecodeDepth, whose
// message is "json: value nests more than 1000 levels deep".
inline constexpr std::string_view kNestingDepthErrorType = "NestingDepthError";

}  // namespace fnrt::json
