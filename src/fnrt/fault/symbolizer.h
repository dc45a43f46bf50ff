#pragma once

// Resolving code addresses of this process to functions and source lines.

#include <string>

#include "fnrt/fault/stack_capture.h"

namespace fnrt::fault {

struct SourceLocation {
  std::string symbol;  // the function's symbol as linked (mangled for C++); empty if unknown
  std::string path;    // the source file; empty if unknown
  int line = 0;        // 0 if unknown
};

// Resolves one address of this process from its modules' symbol tables and
// debugging information. The reader is loaded on first use, once, and kept;
// calls are serialised. An address that lies in no known function gives an
// empty location. Not for signal handlers.
SourceLocation Resolve(CodeAddress address);

// As Resolve, but gives up (returning false) instead of waiting when another
// call holds the reader: for reports written while the process is failing.
bool TryResolve(CodeAddress address, SourceLocation& location);

}  // namespace fnrt::fault
