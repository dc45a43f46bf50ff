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

#include <string>
#include <utility>

#include "fnrt/base/error.h"
#include "fnrt/base/record.h"
#include "fnrt/invocation/invocation_context.h"
#include "fnrt/json/raw_json.h"
#include "fnrt/server/start.h"

namespace fnrt {

// A failure a handler returns: a message and the bare name of its type, both
// sent to the caller in the error record, e.g. Error("no such user",
// "NotFoundError").
using Error = base::Error;

// What a handler learns of its invocation: request id, deadline and time
// remaining, function ARN, trace id, client context, environment settings.
using Context = invocation::InvocationContext;

// A result written as it stands, once it is checked to be one well-formed
// JSON value.
using RawJson = json::RawJson;

// Serves the function for the rest of the process's life, calling `handler`
// once per invocation; never returns.
using server::Start;

}  // namespace fnrt
