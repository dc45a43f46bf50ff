#include "fnrt/json/typed_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "fnrt/json/syntax.h"

namespace fnrt::json::internal {

namespace {

template <class T>
std::size_t FormatFinite(T value, char* buffer) {
  if (!std::isfinite(value)) return 0;
  const auto written = std::to_chars(buffer, buffer + kFloatTextMax, value);
  return static_cast<std::size_t>(written.ptr - buffer);
}

constexpr double kPowersOfTen[] = {1, 10, 100, 1000, 10000};
constexpr int kMaxQuickDecimals = 4;

// Writes m / 10^decimals in fixed notation, after a minus sign when `negative`;
// returns the length.
std::size_t WriteFixed(bool negative, std::uint64_t m, int decimals, char* buffer) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), m).ptr;
  const auto count = static_cast<int>(end - digits);
  char* out = buffer;
  if (negative) *out++ = '-';
  if (count <= decimals) {  // below 1: "0." and the zeros after the point
    *out++ = '0';
    *out++ = '.';
    for (int i = count; i < decimals; ++i) *out++ = '0';
    out = std::copy(digits, end, out);
  } else {
    out = std::copy(digits, end - decimals, out);
    if (decimals > 0) {
      *out++ = '.';
      out = std::copy(end - decimals, end, out);
    }
  }
  return static_cast<std::size_t>(out - buffer);
}

// The text std::to_chars writes for `value`, found quickly when the value is
// a decimal of at most four places between 0.001 and 10^15 (prices,
// measurements, counts): or 0 when it is not, and to_chars must do it.
//
// The first number of places d at which m = round(value * 10^d) divided by
// 10^d gives back `value` exactly is where the shortest text ends: that
// division rounds like reading the text m / 10^d does, and below 10^15 one
// step of 10^-d spans four doubles or more, so no other text of d places
// reads back as `value` and no text of fewer places does. Such a value is
// written in fixed notation, being shorter there than in scientific, except
// an integer with five trailing zeros or more (100000 is "1e+05"), left to
// to_chars.
std::size_t FormatShortDecimal(double value, char* buffer) {
  const double magnitude = std::fabs(value);
  if (!(magnitude >= 1e-3 && magnitude < 1e15)) return 0;
  for (int decimals = 0; decimals <= kMaxQuickDecimals; ++decimals) {
    const double scaled = std::nearbyint(magnitude * kPowersOfTen[decimals]);
    if (scaled >= 1e15) return 0;
    if (scaled / kPowersOfTen[decimals] != magnitude) continue;
    const auto m = static_cast<std::uint64_t>(scaled);
    if (decimals == 0 && m % 100000 == 0) return 0;
    return WriteFixed(value < 0, m, decimals, buffer);
  }
  return 0;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::size_t FormatFloat(double value, char* buffer) {
  if (const std::size_t length = FormatShortDecimal(value, buffer)) return length;
  return FormatFinite(value, buffer);
}
std::size_t FormatFloat(float value, char* buffer) { return FormatFinite(value, buffer); }

Error UnsupportedFloat(double value) {
  std::string message = "json: unsupported value: ";
  message += std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf";
  return Error(std::move(message), "UnsupportedValueError");
}

Error TrimmedRawJson(const RawJson& raw, std::string_view& text) {
  if (Error syntax = CheckJsonSyntax(raw.text)) return syntax;
  std::string_view trimmed = raw.text;
  while (!trimmed.empty() && IsSpace(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && IsSpace(trimmed.back())) trimmed.remove_suffix(1);
  text = trimmed;
  return Error();
}

}  // namespace fnrt::json::internal
