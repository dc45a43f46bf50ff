/*
 * Tests which callables HandlerWrapper takes and what a call through it produces. The static
 * assertions settle the accepted signatures while compiling, so a change to those rules stops the
 * build instead of failing a test. At run time a wrapper is called with a context, the payload
 * bytes and an output buffer: on success the buffer holds the result as JSON, on a handler error
 * it is empty and the error is returned.
 */
#include "fnrt/invocation/handler_wrapper.h"

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace fnrt::invocation {
namespace {

using Bytes = messages::Bytes;
using Span = std::span<const std::uint8_t>;
using Text = std::pair<std::string, Error>;

// Shapes the wrapper takes.
static_assert(IsAcceptedHandler<Text()>);
// Function types, pointers, closures and std::function are judged alike, by parameters and result;
// noexcept makes no difference.
static_assert(IsAcceptedHandler<Text (*)() noexcept>);
static_assert(IsAcceptedHandler<std::tuple<std::string_view, Error>(const InvocationContext&)>);
// A lone Error is a full result; such a handler reports only success or failure.
static_assert(IsAcceptedHandler<Error(const InvocationContext&, Span)>);
static_assert(IsAcceptedHandler<const char*(const Bytes&)>);
static_assert(IsAcceptedHandler<std::string(const InvocationContext&, const Span&)>);
static_assert(IsAcceptedHandler<decltype([] { return std::string("x"); })>);
static_assert(IsAcceptedHandler<std::function<Error()>>);

// Shapes it refuses at compile time.
static_assert(!IsAcceptedHandler<int(int, int)>);
// A handler must return something, at the least an Error.
static_assert(!IsAcceptedHandler<void()>);
static_assert(!IsAcceptedHandler<std::pair<void*, Error>()>);                // not a JSON value
static_assert(!IsAcceptedHandler<std::pair<Error, std::string>()>);          // error not last
static_assert(!IsAcceptedHandler<std::tuple<std::string, Error, Error>()>);  // three results
// Results must be returned by value, even when the type itself can be written.
static_assert(!IsAcceptedHandler<const std::string&()>);
static_assert(!IsAcceptedHandler<std::string(InvocationContext&)>);              // mutable context
static_assert(!IsAcceptedHandler<std::string(Bytes)>);                           // payload copied
static_assert(!IsAcceptedHandler<std::string(std::span<std::uint8_t>)>);         // writable payload
static_assert(!IsAcceptedHandler<std::string(Span, const InvocationContext&)>);  // wrong order
static_assert(!IsAcceptedHandler<std::string(const InvocationContext&, const InvocationContext&)>);
// At most one context and one payload, in that order.
static_assert(!IsAcceptedHandler<std::string(const InvocationContext&, Span, Span)>);
// The call operator is a template, so there is no single signature to inspect.
static_assert(!IsAcceptedHandler<decltype([](auto) { return std::string(); })>);  // generic
// A mutable lambda has a non-const call operator, unlike Greeter below, whose state is only read.
static_assert(!IsAcceptedHandler<decltype([n = 0]() mutable { return std::to_string(++n); })>);
static_assert(!IsAcceptedHandler<int>);

std::string AsText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Text Hello() { return {"Hello World", Error()}; }

struct Greeter {
  std::string name;
  std::string operator()(const InvocationContext&) const { return "Hello " + name; }
};

struct Call {
  const char* shape;
  HandlerWrapper wrapper;
  const char* want;
};

// Runs one handler of each listed shape on the same context and payload. A handler that returns
// only an Error and a null const char* both give the JSON text null, while an empty string would
// be a quoted value.
TEST(HandlerWrapper, EveryShapeGivesTheJsonTextOfItsValue) {
  InvocationContext context(Deadline::max());
  context.SetRequestId("req-1");
  // Seven bytes, {"a":1}; some expected texts below depend on this length and on the first two
  // bytes.
  const Bytes payload = {'{', '"', 'a', '"', ':', '1', '}'};
  Call calls[] = {
      {"function returning pair", HandlerWrapper(Hello), "\"Hello World\""},
      {"function pointer", HandlerWrapper(&Hello), "\"Hello World\""},
      {"tuple of a view", HandlerWrapper([] { return std::tuple<std::string_view, Error>("tuple", {}); }),
       "\"tuple\""},
      {"context",
       HandlerWrapper([](const InvocationContext& c) { return Text(std::string(c.request_id()), {}); }),
       "\"req-1\""},
      {"payload as span", HandlerWrapper([](Span p) { return std::string(p.begin(), p.end()); }),
       "\"{\\\"a\\\":1}\""},
      {"payload as bytes", HandlerWrapper([](const Bytes& p) {
         // The view points into the payload, which outlives the call, so it is still valid when
         // the result is written. The two bytes {" come out with the quote escaped.
         return std::string_view(reinterpret_cast<const char*>(p.data()), 2);
       }),
       "\"{\\\"\""},
      {"context and payload", HandlerWrapper([](const InvocationContext& c, const Span& p) {
         // "req-1" has 5 characters and the payload 7 bytes, hence 12; it is quoted because
         // to_string returns a string, not a number.
         return std::to_string(c.request_id().size() + p.size());
       }),
       "\"12\""},
      {"error only, null", HandlerWrapper([] { return Error(); }), "null"},
      {"text literal", HandlerWrapper([]() -> const char* { return "lit"; }), "\"lit\""},
      {"null text", HandlerWrapper([]() -> const char* { return nullptr; }), "null"},
      {"object with state", HandlerWrapper(Greeter{"you"}), "\"Hello you\""},
      {"escaped value", HandlerWrapper([] { return std::string("<a&b>\n\xff"); }),
       "\"\\u003ca\\u0026b\\u003e\\n\\ufffd\""},
  };
  for (const Call& call : calls) {
    // Old content shows that the result replaces what the buffer held and is not appended to it.
    Bytes out = {'o', 'l', 'd'};
    Error error = call.wrapper(context, payload, out);
    EXPECT_TRUE(error.ok()) << call.shape << ": " << error.message();
    EXPECT_EQ(AsText(out), call.want) << call.shape;
  }
}

// The handler's error comes back equal to the one it returned, and the value beside it is dropped.
// The buffer starts with old bytes, so it must be cleared, not merely left alone.
TEST(HandlerWrapper, AHandlersErrorGivesNoBytes) {
  InvocationContext context(Deadline::max());
  const Error failure("no such thing", "LookupError");
  HandlerWrapper wrappers[] = {
      HandlerWrapper([&] { return Text("ignored", failure); }),
      HandlerWrapper([&](Span) { return std::tuple<const char*, Error>("ignored", failure); }),
      HandlerWrapper([&](const InvocationContext&) { return failure; }),
  };
  for (const HandlerWrapper& wrapper : wrappers) {
    Bytes out = {'o', 'l', 'd'};
    Error error = wrapper(context, {}, out);
    EXPECT_EQ(error, failure);
    EXPECT_TRUE(out.empty());
  }
}

// The lambda counts through a reference, so calls made through the original and the copy add up to
// 2. Copying leaves the original usable.
TEST(HandlerWrapper, CopiesShareOneHandler) {
  int calls = 0;
  HandlerWrapper original([&calls] {
    ++calls;
    return std::string("n");
  });
  HandlerWrapper copy = original;
  InvocationContext context(Deadline::max());
  Bytes out;
  EXPECT_TRUE(original(context, {}, out).ok());
  EXPECT_TRUE(copy(context, {}, out).ok());
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace fnrt::invocation
