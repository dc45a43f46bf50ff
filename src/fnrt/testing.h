#pragma once

// Calling a handler in-process from a test, the way the runtime calls it for
// an Invoke, with no socket and no process: the event goes in as JSON text
// or as a typed value, the context is made up by the test, and what comes
// back is what the caller would get, the reply payload's bytes or the error
// record (message, type, stack trace, should-exit).
//
//   #include "fnrt/testing.h"
//
//   TEST(Greet, GreetsByName) {
//     const fnrt::testing::Harness harness(Greet);
//     EXPECT_EQ(harness.Invoke(R"({"name":"Ada"})").payload, R"({"greeting":"Hello, Ada"})");
//   }
//
// A fault in the handler (an exception, a null access) becomes the error
// record with its trace, as in a running function; the trace's outer frames
// are the test's rather than the runtime's serving thread's. A handler that
// logs writes to the process's handler log, naming the made-up request id,
// and the call's lines are in the reply too (`logs`).
//
// The whole life of a function: Harness(init, handler), with an optional
// last fnrt::OnShutdown(hook, budget) as fnrt::Start takes them, runs init
// once, when the harness is made, and hands what it gives to every call;
// Shutdown() runs the hook as SIGTERM would.
//
//   const fnrt::testing::Harness harness(LoadPrices, Price, fnrt::OnShutdown(Flush));
//   ASSERT_EQ(harness.init_failure(), "");
//   const auto [quote, error] = harness.Invoke(Order{"tea", 2}).As<Quote>();
//   EXPECT_FALSE(error) << error.message();
//   EXPECT_TRUE(harness.Shutdown().finished);

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fnrt/fault/fault_catcher.h"
#include "fnrt/function.h"
#include "fnrt/invocation/function_service.h"
#include "fnrt/invocation/handler_wrapper.h"
#include "fnrt/invocation/log_capture.h"
#include "fnrt/json/decode.h"
#include "fnrt/server/shutdown_watch.h"

namespace fnrt::testing {

// The invocation as the test makes it up; every field has a default.
struct Invocation {
  std::string request_id = "test-request-id";
  // When the invocation should end; 3 s from the call when not given. One
  // already past gives a context that is done from the start.
  std::optional<Deadline> deadline;
  std::string invoked_function_arn;
  std::string trace_id;
  // The calling client's context as the JSON text the caller would send
  // (Client, env, custom); empty for none. Text that is not acceptable gets
  // the reader's error record, and the handler is not called.
  std::string client_context;
  // The settings the environment gives the function at start.
  invocation::FunctionEnvironment environment;
  // The context is cancelled before the handler runs: the invocation is over.
  bool cancelled = false;
};

// One frame of an error record's stack trace, innermost first.
struct Frame {
  std::string label;  // the function, without its namespaces
  std::string path;   // its source file, shortened
  int line = 0;
  bool operator==(const Frame&) const = default;
};

// The error record a caller gets instead of a payload.
struct ErrorRecord {
  std::string message;
  std::string type;
  std::vector<Frame> stack_trace;  // empty unless should_exit
  // True only for a fault (an exception, a hardware fault) in the
  // invocation: advice to the caller, which the process does not act on.
  bool should_exit = false;
};

using LogLevel = invocation::LogLevel;

// One line of the handler log that the call wrote on its own thread: its
// level, its message and its key-value fields in the line's order: those
// the call set (fnrt::SetLogFields) first, then the line's own
// (fnrt::LogInfo(message, {{"sku", sku}})), each value as the line spells
// it before escaping (numbers in digits, bools true or false). The fault log's
// line (fnrt::LogFaults) has the fault's message and the fields error_type
// and stack_trace. Lines below the log's minimum level are not written, so
// not caught either.
struct LogLine {
  LogLevel level = LogLevel::kInfo;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

// What the caller gets: the reply payload, or an error record.
struct Reply {
  std::string payload;  // the reply payload's bytes; empty with an error
  std::optional<ErrorRecord> error;
  std::vector<LogLine> logs;  // what the call logged, oldest first
  bool ok() const { return !error.has_value(); }

  // The payload decoded into T, as a caller would read it, and the failure:
  // the decoder's, naming the path ("json: cannot unmarshal string into field
  // Quote.total of type double"), or, for a reply that is an error record,
  // one of type "ErrorRecord" with its message.
  template <class T>
  std::pair<T, Error> As() const {
    std::pair<T, Error> result{};
    if (error) {
      result.second = Error("the reply is an error record: " + error->message, "ErrorRecord");
    } else {
      result.second = json::DecodeJson(payload, result.first);
    }
    return result;
  }
};

// How a run of the shutdown hook went.
struct ShutdownReport {
  // The hook returned, or failed, within its budget (also when there is none).
  bool finished = true;
  // What the process log would get: "shutdown hook failed: <message>
  // (<type>)", "shutdown hook did not finish within <n> ms", or empty.
  std::string log_line;
};

class Harness {
 public:
  // Any handler fnrt::Start accepts, checked the same way.
  template <class Handler>
  requires(!std::is_same_v<std::remove_cvref_t<Handler>, Harness>) explicit Harness(Handler&& handler)
      : Harness(server::start_internal::NoInit{}, std::forward<Handler>(handler),
                server::start_internal::NoHook{}, Made{}) {}

  // Any init step, handler and shutdown hook fnrt::Start accepts, in its
  // order. The init step runs here, once; when it fails (an Error, an
  // exception, a fault), init_failure() says so as the process log would,
  // and every Invoke answers with an error record of that message and the
  // type "InitFailure".
  template <class Handler, class Hook>
  Harness(Handler&& handler, server::ShutdownHook<Hook> shutdown)
      : Harness(server::start_internal::NoInit{}, std::forward<Handler>(handler), std::move(shutdown),
                Made{}) {}
  template <class Init, class Handler>
  requires(!server::start_internal::kIsShutdownHook<std::remove_cvref_t<Handler>>)
      Harness(Init&& init, Handler&& handler)
      : Harness(std::forward<Init>(init), std::forward<Handler>(handler), server::start_internal::NoHook{},
                Made{}) {}
  template <class Init, class Handler, class Hook>
  Harness(Init&& init, Handler&& handler, server::ShutdownHook<Hook> shutdown)
      : Harness(std::forward<Init>(init), std::forward<Handler>(handler), std::move(shutdown), Made{}) {}

  // "function init failed: <message> (<type>)", as fnrt::Start would log it
  // before ending the process; empty when the init step succeeded.
  const std::string& init_failure() const { return init_failure_; }

  // Runs the shutdown hook as SIGTERM would: on a thread of its own, waiting
  // for it at most its budget. A hook that outlasts it runs on, unwaited.
  // Call it once, after the last Invoke.
  ShutdownReport Shutdown() const {
    if (!hook_) return {};
    struct Run {
      std::mutex mu;
      std::condition_variable done_changed;
      bool done = false;
      std::string failure;
    };
    const auto run = std::make_shared<Run>();
    std::thread([run, hook = hook_] {
      fault::PrepareThreadForFaults();
      std::string failure = server::RunShutdownHook(hook);
      const std::lock_guard lock(run->mu);
      run->failure = std::move(failure);
      run->done = true;
      run->done_changed.notify_all();
    }).detach();
    std::unique_lock lock(run->mu);
    if (!run->done_changed.wait_for(lock, budget_, [&] { return run->done; })) {
      return {false, server::ShutdownHookOverranLine(budget_)};
    }
    return {true, run->failure};
  }

  // Invokes the handler with `event`, the payload as the caller sends it
  // (JSON text, or any bytes for a raw event; empty for none).
  Reply Invoke(std::string_view event, const Invocation& invocation = {}) const {
    messages::InvokeRequest request;
    request.Payload = std::vector<std::uint8_t>(event.begin(), event.end());
    return Call(std::move(request), invocation);
  }

  // Invokes the handler with `event` written as JSON, as a caller would send
  // it (a record with its member names). Text is always the payload itself
  // (the overload above): a JSON string event is written "\"text\"".
  template <class Event>
  requires(!std::is_convertible_v<const Event&, std::string_view>) Reply
      Invoke(const Event& event, const Invocation& invocation = {})
  const {
    std::string text;
    if (Error error = json::AppendJson(event, text))
      return Reply{{}, ErrorRecord{error.message(), error.type_name(), {}, false}, {}};
    return Invoke(std::string_view(text), invocation);
  }

 private:
  Reply Call(messages::InvokeRequest request, const Invocation& invocation) const {
    // Faults are caught on this thread as on a worker of the runtime.
    fault::InstallProcessFaultHandlers();
    fault::PrepareThreadForFaults();
    request.RequestId = invocation.request_id;
    request.XAmznTraceId = invocation.trace_id;
    request.InvokedFunctionArn = invocation.invoked_function_arn;
    request.ClientContext.assign(invocation.client_context.begin(), invocation.client_context.end());
    const Deadline deadline =
        invocation.deadline.value_or(std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now() + std::chrono::seconds(3)));
    const auto since_epoch = deadline.time_since_epoch();
    request.Deadline.Seconds = std::chrono::floor<std::chrono::seconds>(since_epoch).count();
    request.Deadline.Nanos = (since_epoch - std::chrono::floor<std::chrono::seconds>(since_epoch)).count();

    Reply reply;
    if (!handler_) {
      reply.error = ErrorRecord{init_failure_, "InitFailure", {}, false};
      return reply;
    }
    const invocation::Function function(*handler_, invocation.environment);
    messages::InvokeResponse response;
    {
      LogLines lines(reply.logs);
      const invocation::LogCaptureScope capture(lines);
      if (invocation.cancelled) {
        (void)function.InvokeCancelled(request, response);
      } else {
        (void)function.Invoke(request, response);
      }
    }
    reply.payload.assign(response.Payload.begin(), response.Payload.end());
    if (response.Error) {
      ErrorRecord& error = reply.error.emplace();
      error.message = response.Error->Message;
      error.type = response.Error->Type;
      error.should_exit = response.Error->ShouldExit;
      for (const auto& frame : response.Error->StackTrace) {
        if (frame) error.stack_trace.push_back({frame->Label, frame->Path, frame->Line});
      }
    }
    return reply;
  }

  // Keeps the lines a call logs.
  class LogLines final : public invocation::LogLineSink {
   public:
    explicit LogLines(std::vector<LogLine>& lines) : lines_(lines) {}
    void Add(LogLevel level, std::string_view message,
             std::span<const invocation::CapturedLogField> fields) override {
      LogLine& line = lines_.emplace_back();
      line.level = level;
      line.message = message;
      for (const auto& [key, value] : fields) line.fields.emplace_back(key, value);
    }

   private:
    std::vector<LogLine>& lines_;
  };

  struct Made {};
  template <class Init, class Handler, class Hook>
  Harness(Init&& init, Handler&& handler, Hook hook, Made) {
    fault::InstallProcessFaultHandlers();
    const server::FunctionSetup setup =
        server::start_internal::MakeSetup(init, std::forward<Handler>(handler), hook);
    server::PreparedFunction prepared;
    init_failure_ = server::PrepareFunction(setup, prepared);
    handler_ = std::move(prepared.handler);
    hook_ = std::move(prepared.shutdown_hook);
    budget_ = setup.shutdown_budget;
  }

  std::optional<invocation::HandlerWrapper> handler_;
  std::function<void()> hook_;
  std::chrono::milliseconds budget_{server::kDefaultShutdownBudget};
  std::string init_failure_;
};

// Readable failures in GoogleTest and elsewhere.
inline std::ostream& operator<<(std::ostream& out, const Frame& frame) {
  return out << frame.label << " (" << frame.path << ":" << frame.line << ")";
}
inline std::ostream& operator<<(std::ostream& out, const ErrorRecord& error) {
  out << "error record: message \"" << error.message << "\", type \"" << error.type << "\"";
  if (error.should_exit) out << ", should exit";
  for (const Frame& frame : error.stack_trace) out << "\n    " << frame;
  return out;
}
inline std::ostream& operator<<(std::ostream& out, const LogLine& line) {
  out << invocation::LogLevelName(line.level) << " " << line.message;
  for (const auto& [key, value] : line.fields) out << " " << key << "=" << value;
  return out;
}
inline std::ostream& operator<<(std::ostream& out, const Reply& reply) {
  if (reply.error) {
    out << *reply.error;
  } else {
    out << "payload " << reply.payload;
  }
  for (const LogLine& line : reply.logs) out << "\n  log: " << line;
  return out;
}

}  // namespace fnrt::testing
