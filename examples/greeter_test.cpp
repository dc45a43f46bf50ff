// The greeter's handler called in-process, as its author would test it.
#include "greeter.h"

#include <gtest/gtest.h>

#include "fnrt/testing.h"

TEST(Greeter, GreetsByName) {
  const fnrt::testing::Harness harness(Greet);
  EXPECT_EQ(harness.Invoke(R"({"name": "Ada"})").payload, R"({"greeting":"Hello, Ada"})");
  // The same harness also takes a typed Person, and the reply is JSON text either way.
  EXPECT_EQ(harness.Invoke(Person{"Grace"}).payload, R"({"greeting":"Hello, Grace"})");
}

TEST(Greeter, RefusesANameThatIsNotText) {
  // The number 7 cannot be decoded into the string `name`, so the expected error comes from
  // decoding, not from Greet.
  const fnrt::testing::Reply reply = fnrt::testing::Harness(Greet).Invoke(R"({"name": 7})");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error->type, "UnmarshalTypeError");
  EXPECT_FALSE(reply.error->should_exit);
}
