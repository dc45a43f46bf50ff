/*
 * Checks how an invocation context carries its request data and how it ends, by cancellation, by
 * its deadline or by its destruction. The first ending fixes the error for good, and waiting on an
 * ended context returns at once. Tests that want only cancellation use Deadline::max(), while the
 * others take a deadline in the past or shortly ahead. The threaded tests prove wake-ups by
 * joining: a missed one shows as a hang, not as a failed comparison.
 */
#include "fnrt/invocation/invocation_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/blocked_thread.h"
#include "support/eventually.h"

namespace fnrt::invocation {
namespace {

using namespace std::chrono_literals;

// The clock's tick may differ from Deadline's, so the current time is cast to Deadline's unit
// before the offset is added. A negative offset gives a deadline already passed.
Deadline FromNow(std::chrono::nanoseconds offset) {
  return std::chrono::time_point_cast<Deadline::duration>(std::chrono::system_clock::now()) + offset;
}

TEST(InvocationContext, CarriesTheRequestTextsAndTheTraceIdUnderItsKey) {
  InvocationContext context(Deadline::max());
  context.SetRequestId("8476a536-e9f4-11e8-9739-2dfe598c3fcd");
  context.SetInvokedFunctionArn("arn:aws:lambda:us-east-1:123456789012:function:hello");
  context.SetTraceId("Root=1-5bef4de7-ad49b0e87f6ef6c87fc2e700");
  EXPECT_EQ(context.request_id(), "8476a536-e9f4-11e8-9739-2dfe598c3fcd");
  EXPECT_EQ(context.invoked_function_arn(), "arn:aws:lambda:us-east-1:123456789012:function:hello");
  EXPECT_EQ(context.identity_id(), "");
  EXPECT_EQ(context.identity_pool_id(), "");
  // The key must match in its exact case, and the request id is not reachable through Value at
  // all.
  EXPECT_EQ(context.Value("x-amzn-trace-id"), "Root=1-5bef4de7-ad49b0e87f6ef6c87fc2e700");
  EXPECT_EQ(context.Value("X-Amzn-Trace-Id"), std::nullopt);
  EXPECT_EQ(context.Value("request-id"), std::nullopt);

  InvocationContext untraced(Deadline::max());
  EXPECT_EQ(untraced.Value("x-amzn-trace-id"), "");  // attached even when empty
  EXPECT_FALSE(untraced.client_context().env.has_value());
}

TEST(InvocationContext, LiveUntilCancelledThenCanceled) {
  InvocationContext context(Deadline::max());
  EXPECT_FALSE(context.Done());
  EXPECT_TRUE(context.Err().ok());
  // Returns false because the time ran out while the context was still live; a true result means
  // that it ended.
  EXPECT_FALSE(context.WaitFor(1ms));
  context.Cancel();
  EXPECT_TRUE(context.Done());
  EXPECT_TRUE(context.Err().Is(base::ErrorCode::kCanceled));
  EXPECT_EQ(context.Err().message(), "context canceled");
  context.Cancel();  // idempotent
  EXPECT_TRUE(context.Err().Is(base::ErrorCode::kCanceled));
  context.Wait();  // returns at once
}

TEST(InvocationContext, ExpiresAtOnceWhenTheDeadlineHasPassed) {
  // Deadline::min() and the epoch probe the arithmetic as well: taking the current time from the
  // smallest deadline would overflow.
  for (Deadline past : {Deadline::min(), Deadline{}, FromNow(-1s)}) {
    InvocationContext context(past);
    EXPECT_TRUE(context.Done());
    EXPECT_TRUE(context.Err().Is(base::ErrorCode::kDeadlineExceeded));
    EXPECT_EQ(context.Err().message(), "context deadline exceeded");
    context.Wait();
    // The largest wait cannot be added to the current time without overflow, so an ended context
    // must answer before any such sum matters.
    EXPECT_TRUE(context.WaitFor(std::chrono::nanoseconds::max()));
    context.Cancel();  // expiry came first and stays the reason
    EXPECT_TRUE(context.Err().Is(base::ErrorCode::kDeadlineExceeded));
    // The remaining time stops at zero and does not turn negative.
    EXPECT_EQ(context.time_remaining(), std::chrono::nanoseconds::zero());
  }
}

TEST(InvocationContext, TimeRemainingCountsDownToTheDeadline) {
  InvocationContext context(FromNow(60s));
  const std::chrono::nanoseconds remaining = context.time_remaining();
  // The lower bound leaves ten seconds for a slow machine. The upper one is exact, since time has
  // passed since the deadline was computed.
  EXPECT_GT(remaining, 50s);
  EXPECT_LE(remaining, 60s);
  // A deadline without a practical end must give a huge positive duration, here above 876,000
  // hours, and not one that wrapped around.
  EXPECT_GT(InvocationContext(Deadline::max()).time_remaining(), std::chrono::hours(24 * 365 * 100));
}

TEST(InvocationContext, WaitEndsAtTheDeadline) {
  InvocationContext context(FromNow(20ms));
  // Nobody cancels, so only the deadline can end this wait.
  context.Wait();
  EXPECT_TRUE(context.Done());
  EXPECT_TRUE(context.Err().Is(base::ErrorCode::kDeadlineExceeded));
}

TEST(InvocationContext, CancelWakesAWaiter) {
  InvocationContext context(Deadline::max());
  // Zero means that the waiter has not started yet; the thread stores its own id just before it
  // waits.
  std::atomic<pid_t> waiter_id{0};
  std::thread waiter([&] {
    waiter_id = test_support::ThisThreadId();
    context.Wait();
  });
  // Canceled only once the waiter sleeps: a cancel before the wait would
  // end it without waking anything.
  ASSERT_TRUE(test_support::Eventually([&] { return waiter_id != 0; }));
  // The result is kept and asserted only after the join. A failed assertion here would leave the
  // test with a joinable thread, whose destructor ends the whole program.
  const bool asleep = test_support::SleepsIn(waiter_id, SYS_futex);
  context.Cancel();
  waiter.join();
  ASSERT_TRUE(asleep) << "Wait did not sleep";
  EXPECT_TRUE(context.Err().Is(base::ErrorCode::kCanceled));
}

TEST(InvocationContext, CancelRacingWithAWaiterAlwaysWakesIt) {
  // The ending takes no lock when it sees nobody waiting: a waiter that has
  // just begun must still be woken (a lost wake-up hangs here for good).
  for (int round = 0; round < 500; ++round) {
    InvocationContext context(Deadline::max());
    std::thread waiter([&] { context.Wait(); });
    // May run before, during or after the start of Wait; each order must let the thread finish.
    context.Cancel();
    waiter.join();
    ASSERT_TRUE(context.Done()) << "round " << round;
  }
}

TEST(InvocationContext, WatchOutlivesTheContextAndSeesItsEnd) {
  // Declared outside the blocks so that they outlive the contexts they were taken from.
  std::optional<CancellationWatch> early, late;
  std::thread waiter;
  {
    InvocationContext context(Deadline::max());
    early = context.Watch();
    EXPECT_FALSE(early->Done());
    // The thread waits on its own copy of the watch, which must end together with the original.
    waiter = std::thread([watch = *early] { watch.Wait(); });
  }  // destroyed without an explicit Cancel
  // Returns only if destroying the context woke the waiter.
  waiter.join();
  EXPECT_TRUE(early->Done());
  EXPECT_TRUE(early->Err().Is(base::ErrorCode::kCanceled));

  {
    InvocationContext context(Deadline::max());
    context.Cancel();
    late = context.Watch();  // made after the cancellation
  }
  EXPECT_TRUE(late->Err().Is(base::ErrorCode::kCanceled));
}

TEST(InvocationContext, WatchRacingWithCancelAlwaysEndsCancelled) {
  for (int round = 0; round < 200; ++round) {
    auto context = std::make_unique<InvocationContext>(Deadline::max());
    std::optional<CancellationWatch> watch;
    std::thread watcher([&] { watch = context->Watch(); });
    context->Cancel();
    // Must come before the reset, since the thread uses the context, and before watch is read,
    // since the thread assigns it.
    watcher.join();
    context.reset();
    // Whether the watch was made before or after the cancellation, it must report the end once the
    // context is gone.
    ASSERT_TRUE(watch->Done()) << "round " << round;
  }
}

}  // namespace
}  // namespace fnrt::invocation
