#pragma once

// The five settings the Lambda environment gives the function through
// AWS_LAMBDA_ variables. The process reads them once, at start, and hands
// them to the invocation service, which passes them to every handler in its
// context; nothing reads them afterwards.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace fnrt::invocation {

inline constexpr const char* kLogGroupNameVariable = "AWS_LAMBDA_LOG_GROUP_NAME";
inline constexpr const char* kLogStreamNameVariable = "AWS_LAMBDA_LOG_STREAM_NAME";
inline constexpr const char* kFunctionNameVariable = "AWS_LAMBDA_FUNCTION_NAME";
inline constexpr const char* kMemorySizeVariable = "AWS_LAMBDA_FUNCTION_MEMORY_SIZE";
inline constexpr const char* kFunctionVersionVariable = "AWS_LAMBDA_FUNCTION_VERSION";

struct FunctionEnvironment {
  std::string log_group_name;
  std::string log_stream_name;
  std::string function_name;
  std::int64_t memory_limit_mb = 0;
  std::string function_version;

  // Looks a variable up by name: its text, or null when it is unset.
  using Lookup = std::function<const char*(const char* name)>;

  // Reads the five variables through `lookup`, in the order log group name, log
  // stream name, function name, memory size, function version. An unset
  // variable reads as the empty text; the memory size as ParseMemoryLimit.
  static FunctionEnvironment Read(const Lookup& lookup);

  // Read from this process's environment.
  static FunctionEnvironment FromProcessEnvironment();
};

// The settings of an environment that sets none of the variables.
inline const FunctionEnvironment kNoEnvironmentSettings{};

// The memory limit in MB from its text: an optional "+" or "-", then one or
// more ASCII digits and nothing else, within the signed 64-bit range. Anything
// else (empty, whitespace, a base prefix, out of range) gives 0; a negative
// value is kept as it is.
std::int64_t ParseMemoryLimit(std::string_view text);

}  // namespace fnrt::invocation
