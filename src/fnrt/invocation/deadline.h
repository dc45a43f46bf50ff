#pragma once

// The deadline of an invocation: the instant, in UTC, by which it should
// finish, as the peer states it in seconds and nanoseconds since the epoch.

#include <chrono>
#include <cstdint>

#include "fnrt/invocation/messages.h"

namespace fnrt::invocation {

using Deadline = std::chrono::sys_time<std::chrono::nanoseconds>;

// The instant `seconds` x 10^9 + `nanos` nanoseconds after 1970-01-01 00:00:00
// UTC. Any nanosecond count is accepted: counts outside 0..999,999,999 carry
// into the seconds (a negative remainder borrows one second), so 10 s and
// -1 ns is 9.999999999 s and 10 s and 2.5e9 ns is 12.5 s. Both numbers come
// from the peer: the sum is formed without overflow and an instant beyond what
// a Deadline holds (about 292 years either side of the epoch) is clamped to
// Deadline::min() or Deadline::max().
Deadline DeadlineFrom(std::int64_t seconds, std::int64_t nanos);
inline Deadline DeadlineFrom(const messages::InvokeRequest_Timestamp& t) {
  return DeadlineFrom(t.Seconds, t.Nanos);
}

}  // namespace fnrt::invocation
