/*
 * Runs a greeting function through the test harness, once with a JSON event and a chosen request
 * id, and once with a record whose empty name makes it throw.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "fnrt/testing.h"

struct Person {
  std::string name;
};
FN_RECORD(Person, name)

struct Greeting {
  std::string greeting;
};
FN_RECORD(Greeting, greeting)

Greeting Greet(const fnrt::Context& context, const Person& person) {
  // Throws before anything is logged; the second test expects this text as the error's message.
  if (person.name.empty()) throw std::invalid_argument("no name");
  fnrt::LogInfo("greeting {}", person.name);
  return {"Hello from " + std::string(context.request_id()) + ", " + person.name};
}

TEST(Greet, GreetsByName) {
  fnrt::testing::Invocation invocation;
  invocation.request_id = "outside";
  EXPECT_EQ(fnrt::testing::Harness(Greet).Invoke(R"({"name":"Ada"})", invocation).payload,
            R"({"greeting":"Hello from outside, Ada"})");
}

TEST(Greet, AMissingNameIsAFault) {
  // Passes a record instead of JSON text.
  const fnrt::testing::Reply reply = fnrt::testing::Harness(Greet).Invoke(Person{});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error->message, "no name");
  EXPECT_EQ(reply.error->type, "invalid_argument");
  EXPECT_TRUE(reply.error->should_exit);
}
