// The order check's handler called in-process, as its author would test it.
#include "order_check.h"

#include <gtest/gtest.h>

#include "fnrt/testing.h"

TEST(OrderCheck, AcceptsAnOrderOfAtLeastOne) {
  const fnrt::testing::Reply reply = fnrt::testing::Harness(Check).Invoke(Order{"tea", 2});
  // Streaming the reply into the assertion prints it when the comparison fails.
  EXPECT_EQ(reply.payload, R"({"accepted":true,"item":"tea","quantity":2})") << reply;
}

TEST(OrderCheck, RefusesAnEmptyOrderWithAnErrorRecord) {
  // A quantity of 0 is below 1, so Check returns its error together with a default Receipt; the
  // empty payload below shows that this Receipt is not sent.
  const fnrt::testing::Reply reply =
      fnrt::testing::Harness(Check).Invoke(R"({"item": "tea", "quantity": 0})");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.payload, "");
  EXPECT_EQ(reply.error->message, "quantity must be at least 1");
  EXPECT_EQ(reply.error->type, "InvalidOrder");
  EXPECT_FALSE(reply.error->should_exit);
}
