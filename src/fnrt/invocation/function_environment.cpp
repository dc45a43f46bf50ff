/*
 * Collects the function's settings through a lookup callback, so the same reading code serves the
 * process environment or any other source. Texts are kept as found, and only the memory size is
 * parsed, with 0 standing for anything unusable.
 */
#include "fnrt/invocation/function_environment.h"

#include <charconv>
#include <cstdlib>

namespace fnrt::invocation {

std::int64_t ParseMemoryLimit(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  // This also rejects a second sign: "+-5" leaves "-5" here, which from_chars would otherwise
  // accept.
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // from_chars takes a "-" but not a "+": hand it the digits with only a minus.
  const std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Digits alone can still be out of range: 9223372036854775808 is one past the largest value and
  // gives 0.
  if (error != std::errc() || end != number.data() + number.size()) return 0;
  return value;
}

FunctionEnvironment FunctionEnvironment::Read(const Lookup& lookup) {
  auto text = [&](const char* name) {
    const char* value = lookup(name);
    // Constructing a std::string from a null pointer is undefined, so an unset variable is caught
    // here.
    return value ? std::string(value) : std::string();
  };
  FunctionEnvironment env;
  env.log_group_name = text(kLogGroupNameVariable);
  env.log_stream_name = text(kLogStreamNameVariable);
  env.function_name = text(kFunctionNameVariable);
  env.memory_limit_mb = ParseMemoryLimit(text(kMemorySizeVariable));
  env.function_version = text(kFunctionVersionVariable);
  return env;
}

FunctionEnvironment FunctionEnvironment::FromProcessEnvironment() {
  return Read([](const char* name) { return std::getenv(name); });
}

}  // namespace fnrt::invocation
