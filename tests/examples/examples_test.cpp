// The example functions, started and invoked through fninvoke as an author
// would try them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "tools/run_command.h"

namespace {

using CommandResult = tools_test::Ran;
using tools_test::RunCommand;

// Both fninvoke and the examples/ directory are looked up under this path.
const std::string kBin = FN_BINARY_DIR;

// The options must come before the "--", which sets them apart from the function's own command:
// Invoke("greeter", {"--payload", "{}"}) runs "fninvoke run --payload {} --
// <kBin>/examples/greeter".
CommandResult Invoke(const std::string& example, std::vector<std::string> options) {
  std::vector<std::string> argv = {kBin + "/fninvoke", "run"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"--", kBin + "/examples/" + example});
  return RunCommand(argv);
}

TEST(Examples, GreeterAnswersWithARecord) {
  struct Case {
    const char* payload;
    const char* want;
  } cases[] = {
      {R"({"name": "Ada"})", "{\"greeting\":\"Hello, Ada\"}\n"},
      {R"({"Name": "Grace", "age": 85})", "{\"greeting\":\"Hello, Grace\"}\n"},  // folded key, unknown field
      {R"({})", "{\"greeting\":\"Hello, \"}\n"},                                 // missing field
  };
  for (const Case& c : cases) {
    const CommandResult ran = Invoke("greeter", {"--payload", c.payload});
    EXPECT_EQ(ran.out, c.want) << c.payload;
    EXPECT_EQ(ran.err, "") << c.payload;
    EXPECT_EQ(ran.status, 0) << c.payload;
  }
}

// A refusal leaves standard output empty and shows in the status, so a caller can tell it from an
// answer without reading the error text.
TEST(Examples, GreeterRefusesAnEventOfTheWrongKind) {
  const CommandResult ran = Invoke("greeter", {"--payload", R"({"name": 7})"});
  EXPECT_EQ(ran.out, "");
  EXPECT_NE(ran.err.find("  message: json: cannot unmarshal number into field Person.name of type string\n"),
            std::string::npos)
      << ran.err;
  EXPECT_NE(ran.err.find("  type: UnmarshalTypeError\n"), std::string::npos) << ran.err;
  EXPECT_NE(ran.status, 0);
}

// The function name travels through the environment that the child inherits from this process; it
// is unset right after the run so that later tests do not see it.
TEST(Examples, RequestInfoReadsTheContext) {
  ::setenv("AWS_LAMBDA_FUNCTION_NAME", "request-info", 1);
  const CommandResult ran = Invoke("request-info", {"--request-id", "req-42", "--deadline-ms", "60000"});
  ::unsetenv("AWS_LAMBDA_FUNCTION_NAME");
  // {"request_id":"req-42","remaining_ms":<digits>,"function_name":"request-info"}
  const std::string head = R"({"request_id":"req-42","remaining_ms":)";
  const std::string tail = R"(,"function_name":"request-info"})"
                           "\n";
  // The size must exceed head and tail together: then the two cannot overlap and at least one
  // character is left between them for std::stol.
  ASSERT_TRUE(ran.out.size() > head.size() + tail.size() && ran.out.starts_with(head) &&
              ran.out.ends_with(tail))
      << ran.out << ran.err;
  const std::string digits = ran.out.substr(head.size(), ran.out.size() - head.size() - tail.size());
  // std::stol would stop quietly at the first other character, taking "59990.5" for 59990, so the
  // digits are checked first.
  ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << ran.out;
  const long remaining_ms = std::stol(digits);
  // Starting the function uses up some of the 60 seconds; up to 10 are allowed for it, so that a
  // slow machine does not fail the test.
  EXPECT_GT(remaining_ms, 50'000);
  EXPECT_LE(remaining_ms, 60'000);
  EXPECT_EQ(ran.status, 0);
}

// Quantity 0 is the nearest value below the smallest accepted one, 1.
TEST(Examples, OrderCheckAnswersOrRefuses) {
  const CommandResult accepted = Invoke("order-check", {"--payload", R"({"item":"tea","quantity":2})"});
  EXPECT_EQ(accepted.out, "{\"accepted\":true,\"item\":\"tea\",\"quantity\":2}\n");
  EXPECT_EQ(accepted.status, 0);

  const CommandResult refused = Invoke("order-check", {"--payload", R"({"item":"tea","quantity":0})"});
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("  message: quantity must be at least 1\n"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("  type: InvalidOrder\n"), std::string::npos) << refused.err;
  EXPECT_NE(refused.status, 0);
}

// The first case sets neither variable and expects the plain text line; the last asks for warn,
// which drops the INFO line but must not change the answer.
TEST(Examples, OrderCheckLogsWithTheRequestIdAsTheEnvironmentSays) {
  struct Case {
    const char* format;
    const char* level;
    std::string line;  // after the time stamp; empty for none
  } cases[] = {
      {nullptr, nullptr, " INFO req-log accepted 2 x tea\n"},
      {"json", "debug",
       R"(","level":"INFO","request_id":"req-log","message":"accepted 2 x tea"})"
       "\n"},
      {"json", "warn", ""},
  };
  for (const Case& c : cases) {
    // A null entry leaves its variable unset. Both are unset after each run, so no case inherits
    // the settings of the one before.
    if (c.format) ::setenv("FNRT_LOG_FORMAT", c.format, 1);
    if (c.level) ::setenv("FNRT_LOG_LEVEL", c.level, 1);
    const CommandResult ran =
        Invoke("order-check", {"--request-id", "req-log", "--payload", R"({"item":"tea","quantity":2})"});
    ::unsetenv("FNRT_LOG_FORMAT");
    ::unsetenv("FNRT_LOG_LEVEL");
    EXPECT_EQ(ran.out, "{\"accepted\":true,\"item\":\"tea\",\"quantity\":2}\n");
    EXPECT_EQ(ran.status, 0);
    if (c.line.empty()) {
      EXPECT_EQ(ran.err, "") << c.level;
      continue;
    }
    // The time is "2026-12-21T11:23:57.042Z": 24 characters, after {"time":" in JSON.
    const size_t stamp = c.format ? std::string_view(R"({"time":")").size() : 0;
    // The time itself cannot be predicted, so only its length counts: 9 + 24 characters before the
    // rest in JSON, 0 + 24 in plain text. Checking the size first also keeps the substr calls
    // within the text.
    ASSERT_EQ(ran.err.size(), stamp + 24 + c.line.size()) << ran.err;
    EXPECT_EQ(ran.err.substr(stamp + 24), c.line);
    // The date takes ten characters, so the T that parts it from the time is at offset 10.
    EXPECT_EQ(ran.err.substr(stamp + 10, 1), "T");
  }
}

// A camelCase event decoded strictly, and lines with fields in JSON.
TEST(Examples, ShipmentDecodesStrictlyAndLogsFields) {
  ::setenv("FNRT_LOG_FORMAT", "json", 1);
  const CommandResult shipped =
      Invoke("shipment",
             {"--request-id", "req-ship", "--payload",
              R"({"orderId":"A-17","shipTo":{"postalCode":"0150","country":"NO"},"items":["tea","cake"]})"});
  const CommandResult refused =
      Invoke("shipment", {"--payload", R"({"orderId":"A-17","shipTo":{"postalcode":"0150"}})"});
  ::unsetenv("FNRT_LOG_FORMAT");
  EXPECT_EQ(shipped.out, "{\"orderId\":\"A-17\",\"destination\":\"0150 NO\",\"parcels\":2}\n");
  const std::string line =
      R"(","level":"INFO","request_id":"req-ship","message":"label printed","orderId":"A-17","country":"NO","parcels":2})"
      "\n";
  // After {"time":" and "2026-12-21T11:23:57.042Z".
  ASSERT_EQ(shipped.err.size(), 9 + 24 + line.size()) << shipped.err;
  EXPECT_EQ(shipped.err.substr(9 + 24), line);
  EXPECT_NE(refused.err.find("  message: unknown field postalcode in Shipment.shipTo\n"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("  type: UnknownFieldError\n"), std::string::npos) << refused.err;
}

}  // namespace
