/*
 * Drives the function service from request to reply with handlers that return, fail, throw or
 * touch a null address. Invoke first checks the client context, then runs the handler with an
 * InvocationContext, and finally puts either a payload or an error record into the response. The
 * recording handler stores what it saw in a shared Seen, so the tests can examine the context's
 * cancellation after the call has ended. Fault handling needs setup once for the process and again
 * on each thread that invokes a handler.
 */
#include "fnrt/invocation/function_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fnrt/fault/fault_catcher.h"

namespace fnrt::invocation {
namespace {

// The call framing registers the service under this record's name.
static_assert(base::DescribedRecord<Function>);
// These conditions are checked at compile time, so renaming the record breaks the build instead of
// the calls made by name. The namespace is given without the outer fnrt.
static_assert(base::RecordDescription<Function>::kName == "Function");
static_assert(base::RecordDescription<Function>::kNamespace == "invocation");
// The service is described for its name alone and exposes no fields.
static_assert(std::tuple_size_v<decltype(base::RecordDescription<Function>::kFields)> == 0);

using messages::Bytes;
using messages::InvokeRequest;
using messages::InvokeResponse;

std::string AsText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes AsBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The deadline of 4'000'000'000 seconds after the epoch lies in the year 2096, so a context made
// from this request does not expire by itself during a test.
InvokeRequest RequestWithClientContext(std::string_view client_context) {
  InvokeRequest request;
  request.Deadline = {4'000'000'000, 0};
  request.ClientContext = AsBytes(client_context);
  return request;
}

// What the handler under test saw of its context, kept past the call.
struct Seen {
  // Guards the members below, because the concurrent test runs one recording handler on several
  // threads at once.
  std::mutex mu;
  int calls = 0;
  // Empty until the handler has run. The watch is what lets a test ask about the context's
  // cancellation after Invoke has returned.
  std::optional<CancellationWatch> watch;
  // Starts as true so that a test expecting false passes only if the handler really ran and
  // overwrote it.
  bool done_during_call = true;
};

// The first two end the handler by returning; the other three leave it through an exception or a
// hardware fault.
enum class Outcome { kReturn, kError, kThrowException, kThrowText, kNullAccess };

// The volatile read and the ban on inlining make the null access really happen instead of being
// optimised away. The attribute keeps the null sanitizer from reporting the access before the
// hardware does.
[[gnu::noinline]] __attribute__((no_sanitize("null"))) int ReadThrough(volatile int* p) { return *p; }

// A handler that records its context, then ends the way `outcome` says.
HandlerWrapper Recording(std::shared_ptr<Seen> seen, Outcome outcome) {
  return HandlerWrapper([seen, outcome](const InvocationContext& context) -> std::pair<std::string, Error> {
    {
      // The lock covers only the recording and is released before the switch, so the mutex is not
      // held when the handler throws or faults, and a later call can take it again.
      std::lock_guard lock(seen->mu);
      ++seen->calls;
      seen->watch = context.Watch();
      seen->done_during_call = context.Done();
    }
    switch (outcome) {
      case Outcome::kReturn:
        return {context.client_context().client.app_title, Error()};
      case Outcome::kError:
        // The value beside a real error must not reach the reply; the error tests check that the
        // payload stays empty.
        return {"ignored", Error("no such title", "LookupError")};
      case Outcome::kThrowException:
        throw std::out_of_range("title out of range");
      case Outcome::kThrowText:
        throw std::string("gave up");
      case Outcome::kNullAccess:
        return {std::to_string(ReadThrough(nullptr)), Error()};
    }
    return {};
  });
}

// The process-wide handlers are installed once for the suite, while the thread is prepared before
// each test. That covers only the thread running the test, so a test that starts threads must
// prepare them itself. GoogleTest builds a new fixture object per test, which gives each one a
// fresh seen_.
class FunctionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fault::InstallProcessFaultHandlers(); }
  void SetUp() override { fault::PrepareThreadForFaults(); }
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  const FunctionEnvironment environment_{"group", "stream", "hello", 128, "$LATEST"};
};

TEST_F(FunctionTest, HandlerSeesTheRequestThroughItsContext) {
  // The texts are held as owned strings because they are compared after Invoke has returned, when
  // the context they came from is gone.
  struct Observed {
    std::string request_id, arn, trace, identity, pool, title;
    std::optional<std::map<std::string, std::string>> env;
    Deadline deadline;
    std::chrono::nanoseconds remaining;
    FunctionEnvironment environment;
  };
  auto observed = std::make_shared<Observed>();
  // The values are assigned by position, so their order must follow the members of Observed. A
  // missing trace id would show up as "absent" rather than as an empty text.
  HandlerWrapper handler([observed](const InvocationContext& c) {
    *observed = {std::string(c.request_id()),
                 std::string(c.invoked_function_arn()),
                 std::string(c.Value(kTraceIdKey).value_or("absent")),
                 std::string(c.identity_id()),
                 std::string(c.identity_pool_id()),
                 c.client_context().client.app_title,
                 c.client_context().env,
                 c.deadline(),
                 c.time_remaining(),
                 c.environment()};
    // This handler returns an error but no value, so success is encoded as the JSON text null.
    return Error();
  });
  const Function function(std::move(handler), environment_);
  InvokeRequest request = RequestWithClientContext(R"({"Client":{"app_title":"Notes"},"env":{"k":"v"}})");
  request.RequestId = "8476a536-e9f4-11e8-9739-2dfe598c3fcd";
  request.InvokedFunctionArn = "arn:aws:lambda:us-east-1:123456789012:function:hello";
  request.XAmznTraceId = "Root=1-5bef4de7-ad49b0e87f6ef6c87fc2e700";
  request.CognitoIdentityId = "identity";
  request.CognitoIdentityPoolId = "pool";
  // The nanoseconds exceed a second on purpose: 10 s plus 2'500'000'000 ns is 12.5 s, the 12'500
  // ms expected below.
  request.Deadline = {10, 2'500'000'000};
  InvokeResponse response;
  EXPECT_TRUE(function.Invoke(request, response).ok());
  EXPECT_EQ(AsText(response.Payload), "null");
  EXPECT_EQ(observed->request_id, request.RequestId);
  EXPECT_EQ(observed->arn, request.InvokedFunctionArn);
  EXPECT_EQ(observed->trace, request.XAmznTraceId);
  EXPECT_EQ(observed->identity, "");  // the caller's identity is not passed on
  EXPECT_EQ(observed->pool, "");
  EXPECT_EQ(observed->title, "Notes");
  EXPECT_EQ(observed->env, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(observed->deadline.time_since_epoch(), std::chrono::milliseconds(12'500));
  // The deadline passed decades ago, yet the remaining time is zero and not negative.
  EXPECT_EQ(observed->remaining, std::chrono::nanoseconds::zero());  // long past
  // The service's environment settings.
  EXPECT_EQ(observed->environment.log_group_name, "group");
  EXPECT_EQ(observed->environment.log_stream_name, "stream");
  EXPECT_EQ(observed->environment.function_name, "hello");
  EXPECT_EQ(observed->environment.memory_limit_mb, 128);
  EXPECT_EQ(observed->environment.function_version, "$LATEST");
}

// A single space is malformed, whereas the other tests show that an entirely empty client context
// is accepted and reaches the handler. Invoke itself still reports success; the problem is
// described only in the response's error record, which carries no trace and does not ask for an
// exit.
TEST_F(FunctionTest, MalformedClientContextIsAnsweredWithoutCallingTheHandler) {
  const Function function(Recording(seen_, Outcome::kReturn), environment_);
  struct Case {
    const char* client_context;
    const char* type;
    const char* message;  // a prefix of the message
  } cases[] = {
      {" ", "SyntaxError", "unexpected end of JSON input"},
      {"x", "SyntaxError", "invalid character 'x' looking for beginning of value"},
      {"{}x", "SyntaxError", "invalid character 'x' after top-level value"},
      {R"({"env":5})", "UnmarshalTypeError", "json: cannot unmarshal number"},
      {"[]", "UnmarshalTypeError", "json: cannot unmarshal array"},
  };
  // A handler that is not given the context gets the same answers: its
  // client context is only checked.
  int blind_calls = 0;
  // This handler takes no argument, so the service has no context to give it. The counter is
  // captured by reference and must outlive the service.
  const Function blind(HandlerWrapper([&blind_calls] {
                         ++blind_calls;
                         return std::string("called");
                       }),
                       environment_);
  for (const Function* service : {&function, &blind}) {
    for (const Case& c : cases) {
      InvokeResponse response;
      EXPECT_TRUE(service->Invoke(RequestWithClientContext(c.client_context), response).ok());
      EXPECT_TRUE(response.Payload.empty()) << c.client_context;
      ASSERT_NE(response.Error, nullptr) << c.client_context;
      EXPECT_EQ(response.Error->Type, c.type) << c.client_context;
      EXPECT_TRUE(response.Error->Message.starts_with(c.message))
          << c.client_context << ": " << response.Error->Message;
      EXPECT_TRUE(response.Error->StackTrace.empty());
      EXPECT_FALSE(response.Error->ShouldExit);
    }
  }
  EXPECT_EQ(seen_->calls, 0);
  EXPECT_EQ(blind_calls, 0);
  // Shows that the second service does run its handler once the client context is valid, so the
  // zero count above is due to the rejected texts.
  InvokeResponse accepted;
  EXPECT_TRUE(blind.Invoke(RequestWithClientContext(R"({"env":{"a":"b"}})"), accepted).ok());
  EXPECT_EQ(AsText(accepted.Payload), "\"called\"");
}

TEST_F(FunctionTest, HandlerErrorBecomesItsRecord) {
  const Function function(Recording(seen_, Outcome::kError), environment_);
  InvokeResponse response;
  // A failing handler is not a failing call: Invoke returns ok and the error travels inside the
  // response.
  EXPECT_TRUE(function.Invoke(RequestWithClientContext(""), response).ok());
  EXPECT_TRUE(response.Payload.empty());
  ASSERT_NE(response.Error, nullptr);
  EXPECT_EQ(response.Error->Message, "no such title");
  EXPECT_EQ(response.Error->Type, "LookupError");
  EXPECT_TRUE(response.Error->StackTrace.empty());
  EXPECT_FALSE(response.Error->ShouldExit);
}

// An exception's type is reported without its namespace, so std::out_of_range becomes
// "out_of_range", and a thrown std::string becomes "string" with its text as the message.
TEST_F(FunctionTest, FaultsBecomeRecordsThatAskTheCallerToExit) {
  struct Case {
    Outcome outcome;
    const char* type;
    const char* message;  // empty: any
  } cases[] = {
      {Outcome::kThrowException, "out_of_range", "title out of range"},
      {Outcome::kThrowText, "string", "gave up"},
      {Outcome::kNullAccess, nullptr, ""},
  };
  for (const Case& c : cases) {
    if (c.outcome == Outcome::kNullAccess && !fault::CatchesHardwareFaults()) continue;  // not under TSan
    const Function function(Recording(seen_, c.outcome), environment_);
    InvokeResponse response;
    EXPECT_TRUE(function.Invoke(RequestWithClientContext(""), response).ok());
    EXPECT_TRUE(response.Payload.empty());
    ASSERT_NE(response.Error, nullptr);
    EXPECT_TRUE(response.Error->ShouldExit);
    // The hardware fault row has a null type and an empty message, so for it only the presence of
    // a message and a trace is checked.
    if (c.type) {
      EXPECT_EQ(response.Error->Type, c.type);
    }
    if (*c.message) {
      EXPECT_EQ(response.Error->Message, c.message);
    }
    EXPECT_FALSE(response.Error->Message.empty());
    EXPECT_FALSE(response.Error->StackTrace.empty());
    // The trace is capped, so a reply cannot hold more than 32 frames.
    EXPECT_LE(response.Error->StackTrace.size(), 32u);

    // The function carries on serving after a fault.
    const Function after(Recording(seen_, Outcome::kReturn), environment_);
    // The follow-up call uses a new Function on the same thread, which shows that the thread can
    // still run handlers after the fault was caught.
    InvokeResponse next;
    EXPECT_TRUE(after.Invoke(RequestWithClientContext(R"({"Client":{"app_title":"again"}})"), next).ok());
    EXPECT_EQ(AsText(next.Payload), "\"again\"");
    EXPECT_EQ(next.Error, nullptr);
  }
}

// The context must end with the call however the handler leaves it, so that work still holding a
// watch learns that the invocation is over.
TEST_F(FunctionTest, ContextIsCancelledWhenInvokeReturnsOnEveryPath) {
  for (Outcome outcome : {Outcome::kReturn, Outcome::kError, Outcome::kThrowException, Outcome::kThrowText,
                          Outcome::kNullAccess}) {
    if (outcome == Outcome::kNullAccess && !fault::CatchesHardwareFaults()) continue;
    // Each outcome gets its own record; a shared one would still hold the previous watch and could
    // hide a handler that did not run.
    auto seen = std::make_shared<Seen>();
    const Function function(Recording(seen, outcome), environment_);
    InvokeResponse response;
    EXPECT_TRUE(function.Invoke(RequestWithClientContext(""), response).ok());
    ASSERT_TRUE(seen->watch.has_value());
    EXPECT_FALSE(seen->done_during_call) << static_cast<int>(outcome);
    EXPECT_TRUE(seen->watch->Done()) << static_cast<int>(outcome);
    // The request's deadline is far in the future, so the cause can only be the cancellation at
    // the end of the call.
    EXPECT_TRUE(seen->watch->Err().Is(base::ErrorCode::kCanceled)) << static_cast<int>(outcome);
  }
}

TEST_F(FunctionTest, PastDeadlineExpiresTheContextButStillReplies) {
  const Function function(Recording(seen_, Outcome::kReturn), environment_);
  InvokeRequest request = RequestWithClientContext(R"({"Client":{"app_title":"late"}})");
  // One second minus one nanosecond after the epoch, so the deadline has passed before the handler
  // starts. The service calls it all the same and delivers its result.
  request.Deadline = {1, -1};
  InvokeResponse response;
  EXPECT_TRUE(function.Invoke(request, response).ok());
  EXPECT_EQ(AsText(response.Payload), "\"late\"");
  EXPECT_TRUE(seen_->done_during_call);
  // The error is read after Invoke has returned, so the cancellation at the end of the call must
  // not replace the expiry that came first.
  EXPECT_TRUE(seen_->watch->Err().Is(base::ErrorCode::kDeadlineExceeded));
}

TEST_F(FunctionTest, PingLeavesTheReplyEmptyAndNeverCallsTheHandler) {
  const Function function(Recording(seen_, Outcome::kReturn), environment_);
  messages::PingResponse response;
  EXPECT_TRUE(function.Ping(messages::PingRequest{}, response).ok());
  EXPECT_EQ(seen_->calls, 0);
}

// Four threads share one service, each with its own client context and expected answer. Two of the
// texts are rejected before the handler runs, so successful and failed calls overlap, and a mix-up
// between threads would appear as a wrong payload or error type.
TEST_F(FunctionTest, ConcurrentInvocationsEachGetTheirOwnReply) {
  const Function function(Recording(seen_, Outcome::kReturn), environment_);
  struct Caller {
    std::string client_context;
    std::string want_payload;
    std::string want_error_type;
    int mismatches = 0;
  } callers[] = {
      {R"({"Client":{"app_title":"first"}})", "\"first\"", ""},
      {R"({"client":{"APP_TITLE":"second"}})", "\"second\"", ""},
      {R"({"Client":{"app_title":)", "", "SyntaxError"},
      {R"({"Client":{"app_title":true}})", "", "UnmarshalTypeError"},
  };
  std::vector<std::thread> threads;
  for (Caller& caller : callers) {
    // The reference to caller stays valid because it names an element of the array, which outlives
    // the threads. Each thread writes only to its own element, so the mismatch counter needs no
    // lock.
    threads.emplace_back([&function, &caller] {
      // The fixture prepared only the test's own thread, so each new one has to do this before its
      // first call.
      fault::PrepareThreadForFaults();
      for (int i = 0; i < 200; ++i) {
        InvokeResponse response;
        (void)function.Invoke(RequestWithClientContext(caller.client_context), response);
        const std::string type = response.Error ? response.Error->Type : "";
        if (AsText(response.Payload) != caller.want_payload || type != caller.want_error_type)
          ++caller.mismatches;
      }
    });
  }
  // Joining comes before the counters are read: it ends the writes and makes them visible to this
  // thread.
  for (std::thread& thread : threads) thread.join();
  for (const Caller& caller : callers) EXPECT_EQ(caller.mismatches, 0) << caller.client_context;
}

}  // namespace
}  // namespace fnrt::invocation
