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
// logs writes to the process's handler log, naming the made-up request id.

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fnrt/fault/fault_catcher.h"
#include "fnrt/function.h"
#include "fnrt/invocation/function_service.h"
#include "fnrt/invocation/handler_wrapper.h"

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

// What the caller gets: the reply payload, or an error record.
struct Reply {
  std::string payload;  // the reply payload's bytes; empty with an error
  std::optional<ErrorRecord> error;
  bool ok() const { return !error.has_value(); }
};

class Harness {
 public:
  // Any handler fnrt::Start accepts, checked the same way.
  template <class Handler>
  requires(!std::is_same_v<std::remove_cvref_t<Handler>, Harness>) explicit Harness(Handler&& handler)
      : handler_(std::forward<Handler>(handler)) {}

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
      return Reply{{}, ErrorRecord{error.message(), error.type_name(), {}, false}};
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

    const invocation::Function function(handler_, invocation.environment);
    messages::InvokeResponse response;
    if (invocation.cancelled) {
      (void)function.InvokeCancelled(request, response);
    } else {
      (void)function.Invoke(request, response);
    }
    Reply reply;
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

  invocation::HandlerWrapper handler_;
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
inline std::ostream& operator<<(std::ostream& out, const Reply& reply) {
  if (reply.error) return out << *reply.error;
  return out << "payload " << reply.payload;
}

}  // namespace fnrt::testing
