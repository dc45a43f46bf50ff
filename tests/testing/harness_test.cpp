/*
 * Hands handlers to the harness, invokes them with an event and often a made-up Invocation, and
 * checks the Reply: its payload or error record, and the lines it logged. The first tests look
 * from inside the handler, through a Seen that the handler fills and the test reads after the
 * call. Those in harness_life add an init step whose state goes to the handler and the shutdown
 * hook, and decode replies with As. Settings that outlast a call, such as the redirected standard
 * error and LogFaults, are put back before the checks that could end the test early.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fnrt/testing.h"

namespace {

using fnrt::testing::Harness;
using fnrt::testing::Invocation;
using fnrt::testing::Reply;

// Holds copies, so the checks can read them after the call and its context have ended. A Seen that
// still has its default values means the handler did not run.
struct Seen {
  std::string request_id, arn, trace_id, app_title, function_name;
  // Optional, as in the client context it is copied from, so that no env at all stays distinct
  // from an empty one.
  std::optional<std::map<std::string, std::string>> env;
  fnrt::Deadline deadline;
  bool done = false;
  std::string err;
};

// Fills Seen by position, so the order here must follow the order of its members. The first five
// are all strings: swapping two of them would still compile and would only show up as wrong
// values.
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
  // Declared before `harness`, whose initializer copies this pointer; members are initialized in
  // the order they are declared.
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  // Captures a copy of the pointer, so the handler and the test share one Seen, and the handler
  // does not depend on the address of the Observer.
  Harness harness{[seen = seen](const fnrt::Context& context) {
    *seen = Observe(context);
    // A handler that returns only an empty Error has no value to send, and its payload is the JSON
    // text null.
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
  // 4,000,000,000 seconds after the epoch falls in 2096, so the context cannot be done yet. The 5
  // ns on top would be lost if the deadline were rounded to milliseconds on its way to the
  // handler.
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
    // Without `past` the deadline stays unset, so the first and third cases run with whatever the
    // harness gives by default.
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
  // Well-formed JSON of the wrong shape: env is a number where a map is expected, so decoding
  // fails rather than parsing.
  invocation.client_context = R"({"env":5})";
  const Observer observer;
  const Reply reply = observer.harness.Invoke("", invocation);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error->type, "UnmarshalTypeError");
  EXPECT_EQ(reply.error->message,
            "json: cannot unmarshal number into field ClientContextInfo.env of type map of string to string");
  EXPECT_FALSE(reply.error->should_exit);
  EXPECT_TRUE(reply.error->stack_trace.empty());
  EXPECT_EQ(observer.seen->request_id, "");  // never called
}

// Kept out of line so that it has a stack frame of its own, which gives the trace a frame in this
// source file.
[[gnu::noinline]] std::string Throwing(std::string_view event) {
  if (event == "boom") throw std::runtime_error("went wrong");
  return std::string(event);
}

TEST(Harness, AFaultIsTheErrorRecordWithItsTrace) {
  const Harness harness(Throwing);
  // A string_view handler gets the event text unparsed, since these words are not JSON. The string
  // it returns is written as JSON, hence the quotes in the payload.
  EXPECT_EQ(harness.Invoke("as it stands").payload, R"("as it stands")");
  const Reply reply = harness.Invoke("boom");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.payload, "");
  EXPECT_EQ(reply.error->message, "went wrong");
  EXPECT_EQ(reply.error->type, "runtime_error");
  EXPECT_TRUE(reply.error->should_exit);
  bool named = false;
  // One matching frame is enough, because the trace may hold frames from other sources too.
  // Comparing the end of the path leaves the directory open.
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
  // The event goes out as an object with the member value, is decoded into a Reading again, and
  // 1.25 doubled is 2.5. JSON has no way to write NaN, which is why the next call fails.
  EXPECT_EQ(harness.Invoke(Reading{1.25}).payload, "2.5");
  // An event the writer cannot write gets the writer's error record.
  const Reply reply = harness.Invoke(Reading{std::nan("")});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error->type, "UnsupportedValueError");
}

TEST(Harness, TheHandlerLogNamesTheMadeUpRequestId) {
  // The handler log writes to standard error: catch it in a file meanwhile.
  const int captured = memfd_create("stderr", 0);
  // Keeps the real standard error open under another descriptor, so it can be put back after the
  // call.
  const int saved = dup(STDERR_FILENO);
  ASSERT_EQ(dup2(captured, STDERR_FILENO), STDERR_FILENO);
  // No check stands between the redirection and its undoing: a fatal one would return with
  // standard error still going to the file.
  Invocation invocation;
  invocation.request_id = "req-logged";
  const Reply reply = Harness([] {
                        fnrt::LogInfo("charged {} items", 3);
                        fnrt::LogDebug("not shown at the default level");
                        return 1;
                      }).Invoke("", invocation);
  dup2(saved, STDERR_FILENO);
  close(saved);
  // Seeking to the end gives the number of bytes written. The pread below reads from offset 0
  // whatever the file position is.
  std::string text(static_cast<size_t>(lseek(captured, 0, SEEK_END)), '\0');
  ASSERT_EQ(pread(captured, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  close(captured);
  EXPECT_EQ(reply.payload, "1");
  // "2026-12-21T11:23:57.042Z INFO req-logged charged 3 items\n", whatever the time.
  ASSERT_EQ(text.size(), 24 + std::string_view(" INFO req-logged charged 3 items\n").size()) << text;
  // The time stamp has a fixed width of 24 characters: 10 for the date, T, 8 for the time, a dot,
  // 3 for the milliseconds and Z. So T is at index 10 and Z at 23. The exact size checked above
  // also shows that the debug line wrote nothing.
  EXPECT_EQ(text.substr(24), " INFO req-logged charged 3 items\n");
  EXPECT_EQ(text[10], 'T');
  EXPECT_EQ(text[23], 'Z');
}

namespace harness_life {

using fnrt::testing::Harness;
using fnrt::testing::LogLevel;

// Has no FN_RECORD, unlike Order and Quote: it passes from the init step to the handler as an
// object and is not turned into JSON.
struct Prices {
  std::map<std::string, double> per_item;
};
struct Order {
  std::string item;
  int quantity = 0;
};
FN_RECORD(Order, item, quantity)
struct Quote {
  std::string item;
  double total = 0;
};
FN_RECORD(Quote, item, total)

std::pair<Prices, fnrt::Error> LoadPrices() { return {Prices{{{"tea", 2.5}}}, fnrt::Error()}; }

// Several tests count on what this logs. A known item leaves two captured lines, info and warn,
// because the debug line is below the default level. An unknown item returns before the first log
// call and leaves none.
std::pair<Quote, fnrt::Error> Price(const Prices& prices, const Order& order) {
  const auto found = prices.per_item.find(order.item);
  if (found == prices.per_item.end()) return {{}, fnrt::Error("no price for " + order.item, "UnknownItem")};
  fnrt::LogInfo("priced {} x{}", order.item, order.quantity);
  fnrt::LogDebug("below the default level: neither written nor caught");
  fnrt::LogWarn("quantity {} is large", order.quantity);
  return {{order.item, found->second * order.quantity}, fnrt::Error()};
}

TEST(HarnessLife, TheInitStepsStateReachesEveryCallAndTheResultDecodes) {
  int inits = 0;
  const Harness harness(
      [&inits] {
        ++inits;
        return LoadPrices();
      },
      Price);
  EXPECT_EQ(harness.init_failure(), "");
  for (int quantity : {2, 4}) {
    const auto [quote, error] = harness.Invoke(Order{"tea", quantity}).As<Quote>();
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(quote.item, "tea");
    // 2.5 times 2 or 4 is exact in binary, so the totals can be compared with plain equality.
    EXPECT_EQ(quote.total, 2.5 * quantity);
  }
  // Two calls, one init: the state is made once and reused.
  EXPECT_EQ(inits, 1);
}

TEST(HarnessLife, AFailedInitIsReportedAsStartReportsIt) {
  struct Case {
    // Both ways for an init step to fail are covered, returning an Error and throwing. Each gives
    // the same form, the message followed by the type in parentheses.
    std::function<std::pair<Prices, fnrt::Error>()> init;
    std::string failure;
  } cases[] = {
      {[] {
         return std::pair{Prices{}, fnrt::Error("no prices file", "NotFound")};
       },
       "function init failed: no prices file (NotFound)"},
      {[]() -> std::pair<Prices, fnrt::Error> { throw std::runtime_error("unreadable"); },
       "function init failed: unreadable (runtime_error)"},
  };
  for (const Case& c : cases) {
    const Harness harness(c.init, Price);
    EXPECT_EQ(harness.init_failure(), c.failure);
    // The harness can still be invoked after a failed init; the call is answered with the init
    // failure instead of reaching Price.
    const Reply reply = harness.Invoke(Order{"tea", 1});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error->message, c.failure);
    EXPECT_EQ(reply.error->type, "InitFailure");
  }
}

TEST(HarnessLife, EachCallKeepsTheLinesItLogged) {
  const Harness harness(LoadPrices, Price);
  const Reply reply = harness.Invoke(Order{"tea", 3});
  ASSERT_TRUE(reply.ok()) << reply;
  ASSERT_EQ(reply.logs.size(), 2u) << reply;
  EXPECT_EQ(reply.logs[0].level, LogLevel::kInfo);
  EXPECT_EQ(reply.logs[0].message, "priced tea x3");
  EXPECT_TRUE(reply.logs[0].fields.empty());
  EXPECT_EQ(reply.logs[1].level, LogLevel::kWarn);
  EXPECT_EQ(reply.logs[1].message, "quantity 3 is large");
  EXPECT_TRUE(harness.Invoke(Order{"cake", 1}).logs.empty());  // refused before logging
}

TEST(HarnessLife, CapturedLinesCarryTheLinesAndTheCallsFieldsAsWritten) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const Harness harness([](const Order& order) {
    // Logged before SetLogFields, so it carries only its own field. In the second call this line
    // shows whether fields leaked from the first.
    fnrt::LogInfo("before any call field", {{"qty", order.quantity}});
    fnrt::SetLogFields({{"customer", "ada"}, {"item", order.item}});
    // Gives its own item, which replaces the call's item for this line only; the next line has
    // "tea" again.
    fnrt::LogWarn("order held", {{"item", "two\nlines"}, {"rush", true}, {"ratio", 0.5}});
    fnrt::LogInfo("order {}", "accepted");
    return 1;
  });
  const Reply first = harness.Invoke(Order{"tea", 3});
  ASSERT_TRUE(first.ok()) << first;
  ASSERT_EQ(first.logs.size(), 3u) << first;
  EXPECT_EQ(first.logs[0].fields, (Fields{{"qty", "3"}}));
  // The call's fields first, but for the one the line gives itself; values
  // unescaped, as the handler wrote them.
  EXPECT_EQ(first.logs[1].level, LogLevel::kWarn);
  EXPECT_EQ(first.logs[1].fields,
            (Fields{{"customer", "ada"}, {"item", "two\nlines"}, {"rush", "true"}, {"ratio", "0.5"}}));
  EXPECT_EQ(first.logs[2].message, "order accepted");
  EXPECT_EQ(first.logs[2].fields, (Fields{{"customer", "ada"}, {"item", "tea"}}));

  // The call's fields ended with it.
  const Reply second = harness.Invoke(Order{"cake", 1});
  ASSERT_EQ(second.logs.size(), 3u) << second;
  EXPECT_EQ(second.logs[0].fields, (Fields{{"qty", "1"}}));
  EXPECT_EQ(second.logs[2].fields, (Fields{{"customer", "ada"}, {"item", "cake"}}));
}

TEST(HarnessLife, ALoggedFaultIsCaughtWithItsTypeAndTrace) {
  // The return type is spelled out because a body that only throws would be deduced as void.
  const Harness harness([](const Order&) -> int { throw std::logic_error("bad order"); });
  fnrt::LogFaults();
  const Reply reply = harness.Invoke(Order{"tea", 1});
  // Turned off before the first fatal check, so a failure here cannot leave fault logging on for
  // later tests.
  fnrt::LogFaults(false);
  ASSERT_FALSE(reply.ok());
  ASSERT_EQ(reply.logs.size(), 1u) << reply;
  EXPECT_EQ(reply.logs[0].level, LogLevel::kError);
  EXPECT_EQ(reply.logs[0].message, "bad order");
  ASSERT_EQ(reply.logs[0].fields.size(), 2u);
  EXPECT_EQ(reply.logs[0].fields[0], (std::pair<std::string, std::string>{"error_type", "logic_error"}));
  EXPECT_EQ(reply.logs[0].fields[1].first, "stack_trace");
  // Stops at the colon, so the line number within that header may change without breaking the
  // test.
  EXPECT_TRUE(reply.logs[0].fields[1].second.starts_with("CatchFaults (fault/fault_catcher.h:"))
      << reply.logs[0].fields[1].second;
  EXPECT_TRUE(harness.Invoke(Order{"tea", 1}).logs.empty());  // off again
}

TEST(HarnessLife, AResultThatDoesNotDecodeNamesThePath) {
  // RawJson is sent as written, which lets the reply hold a string where Quote has a number.
  const Harness harness([](std::string_view) { return fnrt::RawJson{R"({"item":"tea","total":"free"})"}; });
  const auto [quote, error] = harness.Invoke("").As<Quote>();
  EXPECT_EQ(error.type_name(), "UnmarshalTypeError");
  EXPECT_NE(error.message().find("Quote.total"), std::string::npos) << error.message();

  // As reports every error record under its own type, ErrorRecord, and keeps the handler's
  // message, here without the type UnknownItem.
  const auto [none, refused] = Harness(LoadPrices, Price).Invoke(Order{"cake", 1}).As<Quote>();
  EXPECT_EQ(refused.type_name(), "ErrorRecord");
  EXPECT_EQ(refused.message(), "the reply is an error record: no price for cake");
}

TEST(HarnessLife, TheShutdownHookRunsOnDemandWithTheInitStateAndItsBudget) {
  // Shared by the test and the hook, so the hook writes to storage that lives as long as either of
  // them.
  auto flushed = std::make_shared<std::atomic<int>>(0);
  const Harness harness(LoadPrices, Price, fnrt::OnShutdown([flushed](const Prices& prices) {
                          flushed->store(static_cast<int>(prices.per_item.size()));
                        }));
  const fnrt::testing::ShutdownReport report = harness.Shutdown();
  EXPECT_TRUE(report.finished);
  EXPECT_EQ(report.log_line, "");
  // The hook stores the number of prices, and LoadPrices makes one, so 1 proves it ran with the
  // init state.
  EXPECT_EQ(flushed->load(), 1);

  const Harness failing(LoadPrices, Price,
                        fnrt::OnShutdown([] { throw std::runtime_error("flush failed"); }));
  EXPECT_EQ(failing.Shutdown().log_line, "shutdown hook failed: flush failed (runtime_error)");

  // A hook that never returns is waited for its budget only.
  auto release = std::make_shared<std::promise<void>>();
  // A shared_future can be copied and waited on through a const object, so the hook's lambda needs
  // no mutable. The budget is the 20 ms given as the second argument.
  const Harness stuck(LoadPrices, Price,
                      fnrt::OnShutdown([waiting = release->get_future().share()] { waiting.wait(); },
                                       std::chrono::milliseconds(20)));
  const fnrt::testing::ShutdownReport overran = stuck.Shutdown();
  // Lets the blocked hook end. It comes before the checks, so the hook is released whatever they
  // find.
  release->set_value();
  EXPECT_FALSE(overran.finished);
  EXPECT_EQ(overran.log_line, "shutdown hook did not finish within 20 ms");
}

}  // namespace harness_life
}  // namespace
