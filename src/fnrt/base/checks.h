#pragma once

// FN_CHECK(condition): a state that cannot happen, said as a check. The
// condition is always evaluated (it may do the work it checks); when it is
// false, builds made for finding faults (FN_CHECKS: the sanitizer and fuzz
// builds) abort with the file and line, and other builds go on.

namespace fnrt::base {
[[noreturn]] void CheckFailed(const char* condition, const char* file, int line);
}  // namespace fnrt::base

#if defined(FN_CHECKS)
#define FN_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::fnrt::base::CheckFailed(#condition, __FILE__, __LINE__))
#else
#define FN_CHECK(condition) static_cast<void>(condition)
#endif
