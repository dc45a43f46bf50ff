#pragma once

#include <string_view>

#include "fnrt/base/error.h"

namespace fnrt::json::internal {

// True only when `text` is exactly one well-formed JSON value with optional
// whitespace around it, by the grammar CheckJsonSyntax applies. False for
// every other text, and also for a well-formed one nesting deeper than this
// pass keeps track of (kQuickDepth levels): the caller then checks the text
// byte by byte, which finds the exact error. Allocates nothing.
bool IsWellFormedQuick(std::string_view text);

// CheckJsonSyntax without the quick pass: the state machine that takes the
// text byte by byte and names the first byte that cannot continue it.
base::Error CheckJsonSyntaxByteByByte(std::string_view text);

}  // namespace fnrt::json::internal
