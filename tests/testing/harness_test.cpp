/*
 * Tests of the in-process harness: a handler is wrapped in a Harness, invoked with an event and a
 * made-up Invocation, and judged by the Reply that comes back. The context tests use a handler
 * that copies what it was given into a record shared with the test, so both sides of the call can
 * be checked. Other tests cover refused input, a throwing handler, typed events and the handler
 * log. The log test redirects the standard error of the whole process while it runs, so nothing
 * else may write there meanwhile.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fnrt/testing.h"

namespace {

using fnrt::testing::Harness;
using fnrt::testing::Invocation;
using fnrt::testing::Reply;

struct Seen {
  std::string request_id, arn, trace_id, app_title, function_name;
  std::optional<std::map<std::string, std::string>> env;
  fnrt::Deadline deadline;
  bool done = false;
  std::string err;
};

// Fills Seen by position, so the order here must match the field order; two swapped strings would
// still compile. The strings are copied so that they can be read after the invocation has ended.
Seen Observe(const fnrt::Context& context) {
  return {std::string(context.request_id()),
          std::string(context.invoked_function_arn()),
          std::string(context.trace_id()),
          context.client_context().client.app_title,
          context.environment().function_name,
          context.client_context().env,
          context.deadline(),
          context.Done(),
          context.Err().message()};
}

// What Observe saw, kept beside its reply.
struct Observer {
  // Declared before the harness, whose initializer copies this pointer into the handler. Handler
  // and test then share one Seen, which the handler can fill even though the Observer is const.
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  Harness harness{[seen = seen](const fnrt::Context& context) {
    *seen = Observe(context);
    return fnrt::Error();
  }};
};

TEST(Harness, GivesTheHandlerTheContextTheTestMadeUp) {
  Invocation invocation;
  invocation.request_id = "req-1";
  invocation.invoked_function_arn = "arn:demo";
  invocation.trace_id = "Root=1-2";
  invocation.client_context = R"({"Client":{"app_title":"Notes"},"env":{"locale":"en"}})";
  invocation.environment.function_name = "observer";
  // The odd 5 ns show that the deadline arrives unrounded. 4'000'000'000 s is 4e18 ns, which still
  // fits a signed 64-bit count (about 9.2e18), and lies far enough ahead that the context is not
  // done.
  invocation.deadline = fnrt::Deadline(std::chrono::seconds(4'000'000'000)) + std::chrono::nanoseconds(5);
  const Observer observer;
  const Reply reply = observer.harness.Invoke("", invocation);
  EXPECT_EQ(reply.payload, "null") << reply;
  const Seen& seen = *observer.seen;
  EXPECT_EQ(seen.request_id, "req-1");
  EXPECT_EQ(seen.arn, "arn:demo");
  EXPECT_EQ(seen.trace_id, "Root=1-2");
  EXPECT_EQ(seen.app_title, "Notes");
  EXPECT_EQ(seen.env, (std::map<std::string, std::string>{{"locale", "en"}}));
  EXPECT_EQ(seen.function_name, "observer");
  EXPECT_EQ(seen.deadline, *invocation.deadline);
  EXPECT_FALSE(seen.done);
}

TEST(Harness, APastDeadlineOrACancelledContextIsDoneFromTheStart) {
  struct Case {
    bool past;
    bool cancelled;
    bool done;
    const char* err;
  } cases[] = {
      {false, false, false, ""},
      {true, false, true, "context deadline exceeded"},
      {false, true, true, "context canceled"},
  };
  for (const Case& c : cases) {
    Invocation invocation;
    // Without this the deadline stays unset, and the first case expects such a context not to be
    // done.
    if (c.past) invocation.deadline = std::chrono::system_clock::now() - std::chrono::seconds(1);
    invocation.cancelled = c.cancelled;
    const Observer observer;
    EXPECT_TRUE(observer.harness.Invoke("", invocation).ok());
    EXPECT_EQ(observer.seen->done, c.done) << c.err;
    EXPECT_EQ(observer.seen->err, c.err);
  }
}

TEST(Harness, AnUnacceptableClientContextIsAnsweredWithoutTheHandler) {
  Invocation invocation;
  invocation.client_context = R"({"env":5})";
  const Observer observer;
  const Reply reply = observer.harness.Invoke("", invocation);
  // Stops the test here on success, since the lines below dereference reply.error.
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error->type, "UnmarshalTypeError");
  EXPECT_EQ(reply.error->message,
            "json: cannot unmarshal number into field ClientContextInfo.env of type map of string to string");
  EXPECT_FALSE(reply.error->should_exit);
  EXPECT_TRUE(reply.error->stack_trace.empty());
  EXPECT_EQ(observer.seen->request_id, "");  // never called
}

// Kept out of line so that it has a stack frame of its own for the trace to name.
[[gnu::noinline]] std::string Throwing(std::string_view event) {
  if (event == "boom") throw std::runtime_error("went wrong");
  return std::string(event);
}

TEST(Harness, AFaultIsTheErrorRecordWithItsTrace) {
  const Harness harness(Throwing);
  EXPECT_EQ(harness.Invoke("as it stands").payload, R"("as it stands")");
  const Reply reply = harness.Invoke("boom");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.payload, "");
  EXPECT_EQ(reply.error->message, "went wrong");
  EXPECT_EQ(reply.error->type, "runtime_error");
  EXPECT_TRUE(reply.error->should_exit);
  bool named = false;
  // Only the end of the path is compared, as the directories before it depend on the build; one
  // matching frame is enough.
  for (const auto& frame : reply.error->stack_trace) named |= frame.path.ends_with("harness_test.cpp");
  EXPECT_TRUE(named) << reply;
  // The thread is usable again afterwards.
  EXPECT_TRUE(harness.Invoke("again").ok());
}

struct Reading {
  double value = 0;
};
FN_RECORD(Reading, value)

TEST(Harness, ATypedEventIsSentAsItsJson) {
  const Harness harness([](const Reading& reading) { return reading.value * 2; });
  EXPECT_EQ(harness.Invoke(Reading{1.25}).payload, "2.5");
  // An event the writer cannot write gets the writer's error record.
  const Reply reply = harness.Invoke(Reading{std::nan("")});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error->type, "UnsupportedValueError");
}

TEST(Harness, TheHandlerLogNamesTheMadeUpRequestId) {
  // The handler log writes to standard error: catch it in a file meanwhile.
  const int captured = memfd_create("stderr", 0);
  // Keeps the real standard error open, so it can be put back after the handler has run.
  const int saved = dup(STDERR_FILENO);
  ASSERT_EQ(dup2(captured, STDERR_FILENO), STDERR_FILENO);
  Invocation invocation;
  invocation.request_id = "req-logged";
  const Reply reply = Harness([] {
                        fnrt::LogInfo("charged {} items", 3);
                        fnrt::LogDebug("not shown at the default level");
                        return 1;
                      }).Invoke("", invocation);
  // Put back before the checks, so that later output goes to its usual place and not into the
  // captured text.
  dup2(saved, STDERR_FILENO);
  close(saved);
  // Seeking to the end yields the size of the captured text. The pread below names offset 0
  // itself, so the moved file position does not matter.
  std::string text(static_cast<size_t>(lseek(captured, 0, SEEK_END)), '\0');
  ASSERT_EQ(pread(captured, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  close(captured);
  EXPECT_EQ(reply.payload, "1");
  // "2026-12-21T11:23:57.042Z INFO req-logged charged 3 items\n", whatever the time.
  ASSERT_EQ(text.size(), 24 + std::string_view(" INFO req-logged charged 3 items\n").size()) << text;
  EXPECT_EQ(text.substr(24), " INFO req-logged charged 3 items\n");
  EXPECT_EQ(text[10], 'T');
  EXPECT_EQ(text[23], 'Z');
}

}  // namespace
