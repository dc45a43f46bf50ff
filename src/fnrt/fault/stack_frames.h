#pragma once

// Stack frames of fault reports: from code addresses to function names,
// trimmed source paths and lines.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fnrt/fault/fault_report.h"
#include "fnrt/fault/stack_capture.h"

namespace fnrt::fault {

// One frame of a trace. `qualified_name` is the package path (segments
// separated by "/"), a ".", then the name within the package, which may
// itself hold "."s. The path keeps the file name and as many directories above it
// as the package path has segments, plus one; the label is the name after the
// package ("Function.Invoke" of "invocation.Function.Invoke").
StackFrame FormatFrame(std::string_view qualified_name, std::string_view path, int line);

// The qualified name of a linked symbol. C++ symbols are demangled; the
// outermost scope becomes the package (for the runtime's own code, the
// namespace of its layer under fnrt: fnrt::invocation gives "invocation"), and the scopes below it, the
// function and any entities local to it (lambdas as "lambdaN") follow, joined by ".". Parameter lists,
// template arguments, return types, ABI tags and clone suffixes are dropped, and anonymous namespaces are
// left out. A C++ function outside any namespace belongs to the package "main". Symbols that are not C++ (C
// functions) stay as they are.
//   _ZN10invocation8Function6InvokeERKN8messages13InvokeRequestE -> invocation.Function.Invoke
//   _ZN4fnrt10invocation8Function6InvokeERKNS_8messages13InvokeRequestE -> invocation.Function.Invoke
//   _Z7Handlerv                                                  -> main.Handler
//   start_thread                                                 -> start_thread
std::string QualifiedFunctionName(std::string_view symbol);

// Resolves and formats each address, in order, at most kMaxStackFrames.
std::vector<StackFrame> BuildStackTrace(std::span<const CodeAddress> addresses);

}  // namespace fnrt::fault
