#include "fnrt/rpc/internal/call_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace fnrt::rpc {
namespace {

struct Waiter final : SlotWaiter {
  void SlotGranted() override { ++granted; }
  std::atomic<int> granted{0};
};

TEST(CallSlots, ACallBeyondTheSlotsWaitsAndEachReleaseGrantsTheFirstWaiter) {
  CallSlots slots(2);
  auto a = std::make_shared<Waiter>(), b = std::make_shared<Waiter>();
  auto c = std::make_shared<Waiter>(), d = std::make_shared<Waiter>();
  EXPECT_TRUE(slots.TakeOrWait(a));
  EXPECT_TRUE(slots.TakeOrWait(b));
  EXPECT_FALSE(slots.TakeOrWait(c));
  EXPECT_FALSE(slots.TakeOrWait(d));
  EXPECT_EQ(slots.in_use(), 2u);
  EXPECT_EQ(slots.waiting(), 2u);

  slots.Release();  // passes to c, in order
  EXPECT_EQ(c->granted, 1);
  EXPECT_EQ(d->granted, 0);
  EXPECT_EQ(slots.in_use(), 2u);
  slots.Release();
  EXPECT_EQ(d->granted, 1);
  EXPECT_EQ(slots.waiting(), 0u);
  slots.Release();
  slots.Release();
  EXPECT_EQ(slots.in_use(), 0u);
  EXPECT_EQ(a->granted + b->granted, 0);  // those that got one at once are never told
}

TEST(CallSlots, ANewcomerQueuesBehindWaitersEvenWhenASlotIsFree) {
  CallSlots slots(1);
  auto first = std::make_shared<Waiter>(), waiting = std::make_shared<Waiter>();
  ASSERT_TRUE(slots.TakeOrWait(first));
  ASSERT_FALSE(slots.TakeOrWait(waiting));
  slots.Release();
  EXPECT_EQ(waiting->granted, 1);
  auto late = std::make_shared<Waiter>();
  EXPECT_FALSE(slots.TakeOrWait(late));  // the one slot is the waiter's now
  slots.Release();
  EXPECT_EQ(late->granted, 1);
}

// Calls on many threads, each holding its slot for a moment: never more than
// the slots at once, and every call that waited is granted exactly once.
TEST(CallSlots, UnderContentionNoMoreThanTheSlotsAreHeldAndNoWaiterIsLost) {
  constexpr std::size_t kSlots = 3;
  constexpr int kThreads = 8, kCalls = 2000;
  CallSlots slots(kSlots);
  std::atomic<int> held{0}, most{0}, finished{0};
  struct Granted final : SlotWaiter {
    explicit Granted(std::atomic<int>& r) : ready(r) {}
    void SlotGranted() override { ready.fetch_add(1); }
    std::atomic<int>& ready;
  };
  auto hold = [&] {
    const int now = held.fetch_add(1) + 1;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    held.fetch_sub(1);
    slots.Release();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        std::atomic<int> ready{0};
        auto waiter = std::make_shared<Granted>(ready);
        if (!slots.TakeOrWait(waiter)) {
          while (ready.load() == 0) std::this_thread::yield();  // granted by another thread's release
          EXPECT_EQ(ready.load(), 1);
        }
        hold();
        finished.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(finished.load(), kThreads * kCalls);
  EXPECT_LE(most.load(), static_cast<int>(kSlots));
  EXPECT_EQ(slots.in_use(), 0u);
  EXPECT_EQ(slots.waiting(), 0u);
}

}  // namespace
}  // namespace fnrt::rpc
