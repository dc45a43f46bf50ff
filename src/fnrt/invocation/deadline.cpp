#include "fnrt/invocation/deadline.h"

#include <limits>

namespace fnrt::invocation {

namespace {
__extension__ typedef __int128 WideInt;  // holds any int64 x 10^9 + int64 exactly
}  // namespace

Deadline DeadlineFrom(std::int64_t seconds, std::int64_t nanos) {
  // Carrying the nanoseconds into the seconds first and then scaling gives the
  // same instant as scaling the seconds and adding the nanoseconds; the wide
  // sum makes that one exact step.
  const WideInt total = static_cast<WideInt>(seconds) * 1'000'000'000 + nanos;
  constexpr auto kMax = std::numeric_limits<Deadline::rep>::max();
  constexpr auto kMin = std::numeric_limits<Deadline::rep>::min();
  if (total > kMax) return Deadline::max();
  if (total < kMin) return Deadline::min();
  return Deadline(std::chrono::nanoseconds(static_cast<Deadline::rep>(total)));
}

}  // namespace fnrt::invocation
