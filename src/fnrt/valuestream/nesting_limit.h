#pragma once

#include <string>

#include "fnrt/valuestream/stream_io.h"

namespace fnrt::valuestream {

// How deeply records, lists, arrays, maps and interface values may nest inside
// one value, counted the same way when match plans are built and when values
// are read or skipped. Every level costs a few stack frames; hostile
// definitions may refer to themselves or form chains of any length, so the
// reader must stop long before the stack does. Real call records nest 3 deep.
inline constexpr int kMaxNestingDepth = 100;

// The error for a value or a type that nests deeper than kMaxNestingDepth.
inline Error NestingTooDeep() {
  return FormatError("value nests more than " + std::to_string(kMaxNestingDepth) + " levels deep");
}

}  // namespace fnrt::valuestream
