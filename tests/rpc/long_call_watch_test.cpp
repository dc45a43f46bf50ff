#include "fnrt/rpc/internal/long_call_watch.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace fnrt::rpc {
namespace {

// The looks of a watcher, one period each, over some threads' cells.
struct Looks {
  std::vector<CallCell> cells = std::vector<CallCell>(3);
  LongCallWatch watch;
  std::vector<std::pair<int, std::uint64_t>> handed_on;  // (cell, call) of every hand-on
  std::vector<int> looks_seen;                           // the looks of every offer
  bool defer = false;                                    // offers declined, as for a call not blocked

  LongCallWatch::Look Look() {
    std::vector<CallCell*> all;
    for (CallCell& cell : cells) all.push_back(&cell);
    return watch.LookAt(all, [&](CallCell& cell, std::uint64_t call, int looks) {
      looks_seen.push_back(looks);
      if (defer) return false;
      handed_on.emplace_back(static_cast<int>(&cell - cells.data()), call);
      return true;
    });
  }
};

TEST(LongCallWatch, ACallStillRunningAtTheNextLookIsHandedOnOnce) {
  Looks looks;
  looks.cells[1].Started();
  const std::uint64_t call = looks.cells[1].current();
  looks.Look();  // first seen
  EXPECT_TRUE(looks.handed_on.empty());
  looks.Look();  // still in it: between one and two periods old
  ASSERT_EQ(looks.handed_on.size(), 1u);
  EXPECT_EQ(looks.handed_on[0], std::make_pair(1, call));
  looks.Look();
  looks.Look();
  EXPECT_EQ(looks.handed_on.size(), 1u) << "one call is handed on once";
}

TEST(LongCallWatch, ADeclinedCallIsOfferedAgainAtEveryLookWithItsAge) {
  Looks looks;
  looks.cells[0].Started();
  looks.defer = true;
  for (int i = 0; i < 4; ++i) looks.Look();
  EXPECT_EQ(looks.looks_seen, (std::vector<int>{2, 3, 4}));
  looks.defer = false;
  looks.Look();
  ASSERT_EQ(looks.handed_on.size(), 1u);
  looks.Look();
  EXPECT_EQ(looks.handed_on.size(), 1u) << "tried once, then no more";
}

TEST(LongCallWatch, ShortCallsBetweenLooksAreNeverHandedOn) {
  Looks looks;
  for (int period = 0; period < 10; ++period) {
    // A new call on every thread between any two looks: never the same one twice.
    for (CallCell& cell : looks.cells) {
      cell.Finished();
      cell.Started();
    }
    looks.Look();
  }
  EXPECT_TRUE(looks.handed_on.empty());
}

TEST(LongCallWatch, ACallMarkedHandedOnIsNoLongerWatchedAndItsReplyIsLate) {
  Looks looks;
  CallCell& cell = looks.cells[0];
  cell.Started();
  EXPECT_FALSE(cell.handed_on());
  cell.MarkHandedOn();
  EXPECT_TRUE(cell.handed_on());
  EXPECT_EQ(cell.current(), 0u);
  looks.Look();
  looks.Look();
  EXPECT_TRUE(looks.handed_on.empty());
  cell.Finished();
  EXPECT_FALSE(cell.handed_on());
  cell.Started();  // the thread's next call is watched again
  looks.Look();
  looks.Look();
  EXPECT_EQ(looks.handed_on.size(), 1u);
}

TEST(LongCallWatch, LooksWithoutACallInFlightOrStartedEndTheWatchAfterAWhile) {
  Looks looks;
  for (int i = 1; i < LongCallWatch::kQuietLooks; ++i) EXPECT_FALSE(looks.Look().quiet) << i;
  looks.cells[2].Started();  // a call resets the count
  EXPECT_EQ(looks.Look().in_call, 1);
  looks.cells[2].Finished();
  for (int i = 1; i < LongCallWatch::kQuietLooks; ++i) EXPECT_FALSE(looks.Look().quiet) << i;
  EXPECT_TRUE(looks.Look().quiet);
  // Calls in turn, each over between two looks, never seen in flight: the
  // watch goes on while they come.
  for (int i = 0; i < 3 * LongCallWatch::kQuietLooks; ++i) {
    looks.cells[0].Started();
    looks.cells[0].Finished();
    EXPECT_FALSE(looks.Look().quiet) << i;
  }
  for (int i = 1; i < LongCallWatch::kQuietLooks; ++i) EXPECT_FALSE(looks.Look().quiet) << i;
  EXPECT_TRUE(looks.Look().quiet);
}

}  // namespace
}  // namespace fnrt::rpc
