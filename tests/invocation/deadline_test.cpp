#include "fnrt/invocation/deadline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace fnrt::invocation {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

std::int64_t NanosSinceEpoch(Deadline d) { return d.time_since_epoch().count(); }

TEST(DeadlineFrom, CarriesNanosecondsIntoSeconds) {
  struct Case {
    std::int64_t seconds, nanos, want_ns;
  } cases[] = {
      {10, 0, 10'000'000'000},
      {10, 999'999'999, 10'999'999'999},
      {10, -1, 9'999'999'999},              // a negative remainder borrows a second
      {10, 2'500'000'000, 12'500'000'000},  // whole seconds carried
      {10, -2'500'000'000, 7'500'000'000},  // carried and borrowed
      {0, 0, 0},
      {-1, 0, -1'000'000'000},  // before the epoch
      {-1, 1'000'000'000, 0},
      {0, kMax, kMax},  // the nanoseconds alone fill the range
      {0, kMin, kMin},
      {-9'223'372'037, 145'224'192, kMin},  // seconds out of range, brought back by nanoseconds
      {9'223'372'036, 854'775'807, kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NanosSinceEpoch(DeadlineFrom(c.seconds, c.nanos)), c.want_ns)
        << c.seconds << " s, " << c.nanos << " ns";
  }
}

TEST(DeadlineFrom, ClampsInstantsBeyondTheRange) {
  struct Case {
    std::int64_t seconds, nanos;
    Deadline want;
  } cases[] = {
      {kMax, 0, Deadline::max()},
      {kMax, kMax, Deadline::max()},
      {kMax, kMin, Deadline::max()},
      {kMin, 0, Deadline::min()},
      {kMin, kMin, Deadline::min()},
      {kMin, kMax, Deadline::min()},
      {9'223'372'036, 854'775'808, Deadline::max()},   // one past the end
      {-9'223'372'037, 145'224'191, Deadline::min()},  // one before the start
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DeadlineFrom(c.seconds, c.nanos), c.want) << c.seconds << " s, " << c.nanos << " ns";
  }
}

TEST(DeadlineFrom, ReadsTheWireTimestamp) {
  EXPECT_EQ(NanosSinceEpoch(DeadlineFrom(messages::InvokeRequest_Timestamp{10, -1})), 9'999'999'999);
}

}  // namespace
}  // namespace fnrt::invocation
