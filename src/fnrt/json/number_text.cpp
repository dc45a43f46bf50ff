#include "fnrt/json/number_text.h"

#include <cstddef>
#include <cstdint>

namespace fnrt::json::internal {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Far beyond the exponent of any float: saturating there keeps the sum exact
// in sign.
constexpr std::int64_t kExponentCap = 1'000'000'000;

}  // namespace

bool MagnitudeAtLeastOne(std::string_view literal) {
  std::size_t at = 0;
  if (at < literal.size() && literal[at] == '-') ++at;
  // The power of ten of the leading non-zero digit, counted from the integer
  // part's last digit.
  std::int64_t power = 0;
  bool found = false;
  const std::size_t integer_start = at;
  while (at < literal.size() && IsDigit(literal[at])) ++at;
  if (at - integer_start > 1 || literal[integer_start] != '0') {
    power = static_cast<std::int64_t>(at - integer_start) - 1;  // no leading zeros in JSON
    found = true;
  }
  if (at < literal.size() && literal[at] == '.') {
    ++at;
    std::int64_t place = -1;
    while (at < literal.size() && IsDigit(literal[at])) {
      if (!found && literal[at] != '0') {
        power = place;
        found = true;
      }
      --place;
      ++at;
    }
  }
  if (!found) return false;  // zero
  if (at < literal.size() && (literal[at] == 'e' || literal[at] == 'E')) {
    ++at;
    bool negative = false;
    if (at < literal.size() && (literal[at] == '+' || literal[at] == '-')) negative = literal[at++] == '-';
    std::int64_t exponent = 0;
    while (at < literal.size() && IsDigit(literal[at])) {
      if (exponent < kExponentCap) exponent = exponent * 10 + (literal[at] - '0');
      ++at;
    }
    power += negative ? -exponent : exponent;
  }
  return power >= 0;
}

}  // namespace fnrt::json::internal
