/*
 * Runs a greeting handler inside the test process through the harness, and checks one call that
 * succeeds and one that throws. MakeHarness joins the state factory, the handler and a shutdown
 * hook. The hook and the throwing helper each leave a mark in a global, which the tests read after
 * the call.
 */
#include <gtest/gtest.h>

#include <atomic>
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

struct Salutations {
  std::string word = "Hello";
};

// Never reset, so the expected count of 1 needs that no hook has run earlier in this process.
std::atomic<int> shutdowns{0};

int throw_line = 0;
// Not inlined, so that the trace can show it as a frame of its own.
[[gnu::noinline]] void Refuse(const std::string& why) {
  // Must stay directly above the throw, whose line the trace is compared with.
  throw_line = __LINE__ + 1;
  throw std::invalid_argument(why);
}

Greeting Greet(const Salutations& salutations, const fnrt::Context& context, const Person& person) {
  if (person.name.empty()) Refuse("no name");
  fnrt::LogInfo("greeting {}", person.name);
  return {salutations.word + " from " + std::string(context.request_id()) + ", " + person.name};
}

fnrt::testing::Harness MakeHarness() {
  return fnrt::testing::Harness([] { return Salutations{}; }, Greet, fnrt::OnShutdown([] { ++shutdowns; }));
}

TEST(Greet, GreetsByNameAndLogsIt) {
  const fnrt::testing::Harness harness = MakeHarness();
  ASSERT_EQ(harness.init_failure(), "");
  fnrt::testing::Invocation invocation;
  invocation.request_id = "outside";
  const fnrt::testing::Reply reply = harness.Invoke(R"({"name":"Ada"})", invocation);
  const auto [greeting, error] = reply.As<Greeting>();
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(greeting.greeting, "Hello from outside, Ada");
  ASSERT_EQ(reply.logs.size(), 1u) << reply;
  EXPECT_EQ(reply.logs[0].level, fnrt::testing::LogLevel::kInfo);
  EXPECT_EQ(reply.logs[0].message, "greeting Ada");
  EXPECT_TRUE(harness.Shutdown().finished);
  EXPECT_EQ(shutdowns.load(), 1);
}

TEST(Greet, AMissingNameIsAFaultTracedToItsLine) {
  fnrt::LogFaults();
  // The empty name makes Greet throw before its own LogInfo, so the one log expected below is the
  // fault's.
  const fnrt::testing::Reply reply = MakeHarness().Invoke(Person{});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error->message, "no name");
  EXPECT_EQ(reply.error->type, "invalid_argument");
  EXPECT_TRUE(reply.error->should_exit);
  ASSERT_GE(reply.error->stack_trace.size(), 2u) << reply;
  EXPECT_EQ(reply.error->stack_trace[0].label, "CatchFaults") << reply;
  EXPECT_EQ(reply.error->stack_trace[1],
            (fnrt::testing::Frame{"Refuse", "harness/greet_test.cpp", throw_line}))
      << reply;
  ASSERT_EQ(reply.logs.size(), 1u) << reply;
  EXPECT_EQ(reply.logs[0].message, "no name");
}
