#pragma once

// Everything the author of a function needs, in one header:
//
//   #include "fnrt/function.h"   // with <string> and <utility>
//
//   struct Person { std::string name; };
//   FN_RECORD(Person, name)
//   struct Greeting { std::string greeting; };
//   FN_RECORD(Greeting, greeting)
//
//   Greeting Greet(const Person& person) { return {"Hello, " + person.name}; }
//
//   int main() { fnrt::Start(Greet); }
//
// The handler's accepted shapes, its event and result types, are listed in
// invocation/handler_shape.h; what the context tells it in
// invocation/invocation_context.h.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "fnrt/base/error.h"
#include "fnrt/base/record.h"
#include "fnrt/invocation/fault_log.h"
#include "fnrt/invocation/handler_log.h"
#include "fnrt/invocation/invocation_context.h"
#include "fnrt/json/raw_json.h"
#include "fnrt/json/record_rules.h"
#include "fnrt/server/start.h"

namespace fnrt {

// A failure a handler returns: a message and the bare name of its type, both
// sent to the caller in the error record, e.g. Error("no such user",
// "NotFoundError").
using Error = base::Error;

// What a handler learns of its invocation: request id, deadline and time
// remaining, function ARN, trace id, client context, environment settings.
using Context = invocation::InvocationContext;

// The instant by which an invocation should finish, in UTC, to the
// nanosecond: what Context::deadline() gives.
using Deadline = invocation::Deadline;

// A result written as it stands, once it is checked to be one well-formed
// JSON value.
using RawJson = json::RawJson;

// How a record's members meet JSON (json/record_rules.h): a member marked
// kRequired in FN_RECORD, as in FN_RECORD(Order, (customer, fnrt::kRequired)),
// must be given; FN_JSON_RULES(Order, {.keys = fnrt::KeyNaming::kCamelCase,
// .strict = true}) makes the keys camelCase and refuses unknown, repeated and
// differently cased keys.
using base::kRequired;
using json::KeyNaming;
using json::RecordRules;

// The handler log: one line per message on standard error, stamped with the UTC
// time, the level and the request id of the call the thread is serving, in
// fmt's syntax: fnrt::LogInfo("charged {} items", count); or a message with
// key-value fields: fnrt::LogInfo("order accepted", {{"sku", sku}, {"qty", 2}}).
// Text by default (fields as key=value after the message), JSON lines with
// FNRT_LOG_FORMAT=json (fields as members); lines below FNRT_LOG_LEVEL
// (debug, info, warn, error; info by default) cost no formatting.
// fnrt::SetLogFields({{"customer", id}}) gives every later line of the call
// these fields, until the call ends. See invocation/handler_log.h.
using LogField = invocation::LogField;

template <class... Args>
void LogDebug(fmt::format_string<Args...> format, Args&&... args) {
  invocation::ProcessHandlerLog().Log(invocation::LogLevel::kDebug, format, std::forward<Args>(args)...);
}
template <class... Args>
void LogInfo(fmt::format_string<Args...> format, Args&&... args) {
  invocation::ProcessHandlerLog().Log(invocation::LogLevel::kInfo, format, std::forward<Args>(args)...);
}
template <class... Args>
void LogWarn(fmt::format_string<Args...> format, Args&&... args) {
  invocation::ProcessHandlerLog().Log(invocation::LogLevel::kWarn, format, std::forward<Args>(args)...);
}
template <class... Args>
void LogError(fmt::format_string<Args...> format, Args&&... args) {
  invocation::ProcessHandlerLog().Log(invocation::LogLevel::kError, format, std::forward<Args>(args)...);
}

// The message as it stands, with fields.
inline void LogDebug(std::string_view message, std::initializer_list<LogField> fields) {
  invocation::ProcessHandlerLog().Write(invocation::LogLevel::kDebug, message, fields);
}
inline void LogInfo(std::string_view message, std::initializer_list<LogField> fields) {
  invocation::ProcessHandlerLog().Write(invocation::LogLevel::kInfo, message, fields);
}
inline void LogWarn(std::string_view message, std::initializer_list<LogField> fields) {
  invocation::ProcessHandlerLog().Write(invocation::LogLevel::kWarn, message, fields);
}
inline void LogError(std::string_view message, std::initializer_list<LogField> fields) {
  invocation::ProcessHandlerLog().Write(invocation::LogLevel::kError, message, fields);
}

// Fields for every later line of the call the thread serves, until it ends.
inline void SetLogFields(std::initializer_list<LogField> fields) { invocation::SetCallFields(fields); }

// The fault log: with it on, a call that ends by an exception or a hardware
// fault (answered with an error record) or by an abort writes one ERROR line
// through the handler log with the request id, the message, the type and the
// trace. Off unless FNRT_LOG_FAULTS=1 at start or this turns it on; for the
// whole process, from now on. See invocation/fault_log.h.
inline void LogFaults(bool on = true) { invocation::SetFaultLog(on); }

// Serves the function for the rest of the process's life, calling `handler`
// once per invocation; never returns. Start(init, handler) runs init once
// before the port is taken and hands what it gives to the handler first, as
// const S&; a failed init is one log line and exit status 1. A last argument
// fnrt::OnShutdown(hook, budget) runs hook when SIGTERM arrives, while calls
// go on, for at most budget (500 ms by default). See server/start.h.
using server::OnShutdown;
using server::Start;

}  // namespace fnrt
