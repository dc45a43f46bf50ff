/*
 * Checks how the function's settings are gathered from environment variables.
 * FunctionEnvironment::Read gets its values through a lookup function, so most tests supply their
 * own and leave the process alone; FromProcessEnvironment is tested against real variables. The
 * memory size is the one value that is parsed, by ParseMemoryLimit, which has its own table.
 */
#include "fnrt/invocation/function_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace fnrt::invocation {
namespace {

// The whole text must be one number with at most one sign; white space, prefixes and separators
// make it invalid. Invalid and out-of-range texts give 0, not the nearest limit:
// 9223372036854775807 is kept, but one more yields 0. A caller cannot tell a failure from a real
// "0".
TEST(ParseMemoryLimit, AcceptsOnlyASignedDecimalInRange) {
  struct Case {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"128", 128},
      {"+64", 64},
      {"-1", -1},
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},  // beyond int64
      {"-9223372036854775809", 0},
      {"99999999999999999999999", 0},
      {"", 0},
      {" 1", 0},
      {"1 ", 0},
      {"0x10", 0},
      {"1_000", 0},
      {"+", 0},
      {"-", 0},
      {"+-5", 0},
      {"--5", 0},
      {"12a", 0},
      {"\xD9\xA1", 0},  // a non-ASCII digit
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMemoryLimit(c.text), c.want) << '"' << c.text << '"';
}

TEST(FunctionEnvironment, ReadsTheFiveVariablesInOrder) {
  std::map<std::string, std::string> vars = {
      {"AWS_LAMBDA_LOG_GROUP_NAME", "/aws/lambda/hello"},
      {"AWS_LAMBDA_LOG_STREAM_NAME", "2024/01/01/[$LATEST]abc"},
      {"AWS_LAMBDA_FUNCTION_NAME", "hello"},
      {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "+64"},
      {"AWS_LAMBDA_FUNCTION_VERSION", "$LATEST"},
  };
  std::vector<std::string> asked;
  // The lookup records each name it is asked for, so the test can pin the order and the absence of
  // repeated queries. The returned pointers refer to strings in vars, which outlives the call.
  const FunctionEnvironment env = FunctionEnvironment::Read([&](const char* name) -> const char* {
    asked.push_back(name);
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(env.log_group_name, "/aws/lambda/hello");
  EXPECT_EQ(env.log_stream_name, "2024/01/01/[$LATEST]abc");
  EXPECT_EQ(env.function_name, "hello");
  EXPECT_EQ(env.memory_limit_mb, 64);
  EXPECT_EQ(env.function_version, "$LATEST");
  EXPECT_EQ(asked, (std::vector<std::string>{"AWS_LAMBDA_LOG_GROUP_NAME", "AWS_LAMBDA_LOG_STREAM_NAME",
                                             "AWS_LAMBDA_FUNCTION_NAME", "AWS_LAMBDA_FUNCTION_MEMORY_SIZE",
                                             "AWS_LAMBDA_FUNCTION_VERSION"}));
}

// A null pointer is how the lookup says that a variable is unset. The memory limit then becomes 0,
// the same as for an empty text.
TEST(FunctionEnvironment, UnsetVariablesReadAsEmpty) {
  const FunctionEnvironment env =
      FunctionEnvironment::Read([](const char*) -> const char* { return nullptr; });
  EXPECT_EQ(env.log_group_name, "");
  EXPECT_EQ(env.log_stream_name, "");
  EXPECT_EQ(env.function_name, "");
  EXPECT_EQ(env.memory_limit_mb, 0);
  EXPECT_EQ(env.function_version, "");
}

TEST(FunctionEnvironment, SettingsAreReadFromTheProcessEnvironment) {
  // The last argument makes setenv replace a value that is already present. Both variables stay
  // set in the process after this test.
  ASSERT_EQ(setenv("AWS_LAMBDA_FUNCTION_NAME", "first", 1), 0);
  ASSERT_EQ(setenv("AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "256", 1), 0);
  const FunctionEnvironment env = FunctionEnvironment::FromProcessEnvironment();
  EXPECT_EQ(env.function_name, "first");
  EXPECT_EQ(env.memory_limit_mb, 256);
}

}  // namespace
}  // namespace fnrt::invocation
