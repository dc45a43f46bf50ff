/*
 * Prints a failed check's place and condition to standard error, then aborts the process.
 */
#include "fnrt/base/checks.h"

#include <cstdio>
#include <cstdlib>

namespace fnrt::base {

void CheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

}  // namespace fnrt::base
