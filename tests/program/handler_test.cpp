/*
 * Checks the program's handler twice: called directly for its text and error, then wrapped into a
 * Function and invoked as the service would do it. The second way covers the encoding, since the
 * text comes back as a JSON string in the response payload.
 */
#include "handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fnrt/invocation/function_service.h"

namespace {

std::string AsText(const fnrt::messages::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
fnrt::messages::Bytes AsBytes(std::string_view text) {
  return fnrt::messages::Bytes(text.begin(), text.end());
}

TEST(Handler, SaysHelloWorld) {
  auto [text, error] = Handler();
  EXPECT_EQ(text, "Hello World");
  EXPECT_TRUE(error.ok());
}

// Thirteen is the 11 characters of Hello World plus the two JSON quotes. What the request carries
// must neither change the reply nor cause an error, not even a payload that is not JSON.
TEST(Handler, EveryAcceptableInvocationGetsTheSameThirteenBytes) {
  const fnrt::invocation::FunctionEnvironment environment;
  const fnrt::invocation::Function function{fnrt::invocation::HandlerWrapper(Handler), environment};
  struct Case {
    const char* name;
    fnrt::messages::Bytes payload;
    std::string client_context;
    fnrt::messages::InvokeRequest_Timestamp deadline;
  } cases[] = {
      {"empty payload", {}, "", {4'000'000'000, 0}},
      {"JSON payload", AsBytes(R"({"name":"x","n":[1,2,3]})"), "", {4'000'000'000, 0}},
      {"payload not JSON", {0xff, 0x00, 0x7b, 0x22}, "", {4'000'000'000, 0}},
      {"client context null", {}, "null", {4'000'000'000, 0}},
      {"client context with unknown keys",
       {},
       R"({"Client":{"app_title":"t"},"other":[1]})",
       {4'000'000'000, 0}},
      {"deadline already past", {}, "", {0, 0}},
      {"deadline at the far end", {}, "", {INT64_MAX, INT64_MAX}},
      {"deadline at the near end", {}, "", {INT64_MIN, INT64_MIN}},
  };
  // Request and response are new in each round, while one Function serves all the cases.
  for (const Case& c : cases) {
    fnrt::messages::InvokeRequest request;
    request.Payload = c.payload;
    request.ClientContext = AsBytes(c.client_context);
    // The cases include a deadline long past and both ends of the 64-bit range, and none may make
    // the call fail.
    request.Deadline = c.deadline;
    fnrt::messages::InvokeResponse response;
    EXPECT_TRUE(function.Invoke(request, response).ok()) << c.name;
    EXPECT_EQ(AsText(response.Payload), "\"Hello World\"") << c.name;
    EXPECT_EQ(response.Payload.size(), 13u) << c.name;
    EXPECT_EQ(response.Error, nullptr) << c.name;
  }
}

}  // namespace
