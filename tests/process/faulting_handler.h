#pragma once

// A handler that reads through a null pointer, for the traces of a shipped
// function (faulting_function.cpp) and of the in-process harness.
#include <string>
#include <utility>

#include "fnrt/base/error.h"

namespace faulting {

inline int* volatile null_pointer = nullptr;

[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) inline int ReadThroughNull() {
  return *null_pointer;  // the fault
}

[[gnu::noinline]] inline std::pair<std::string, fnrt::base::Error> FaultingHandler() {
  return {std::to_string(ReadThroughNull()), fnrt::base::Error()};
}

}  // namespace faulting
