/*
 * Prepares floating-point numbers and raw JSON for writing as JSON text. Formatting returns the
 * length written, or 0 for a value JSON cannot express, which UnsupportedFloat turns into an
 * error. Raw JSON is checked before it is trimmed.
 */
#include "fnrt/json/internal/value_writer.h"

#include <cmath>

#include "fnrt/json/syntax.h"

namespace json::internal {

namespace {

template <class T>
std::size_t FormatFinite(T value, char* buffer) {
  if (!std::isfinite(value)) return 0;
  const auto written = std::to_chars(buffer, buffer + kFloatTextMax, value);
  return static_cast<std::size_t>(written.ptr - buffer);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::size_t FormatFloat(double value, char* buffer) { return FormatFinite(value, buffer); }
// Formatted as a float, not widened: 0.1f gives 0.1, where its double value would give more
// digits.
std::size_t FormatFloat(float value, char* buffer) { return FormatFinite(value, buffer); }

Error UnsupportedFloat(double value) {
  std::string message = "json: unsupported value: ";
  // NaN is tested first because it compares false with 0 and would otherwise be reported as -Inf.
  message += std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf";
  return Error(std::move(message), "UnsupportedValueError");
}

Error TrimmedRawJson(const RawJson& raw, std::string_view& text) {
  if (Error syntax = CheckJsonSyntax(raw.text)) return syntax;
  std::string_view trimmed = raw.text;
  while (!trimmed.empty() && IsSpace(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && IsSpace(trimmed.back())) trimmed.remove_suffix(1);
  // A view into the characters of raw.text, which must outlive it.
  text = trimmed;
  return Error();
}

}  // namespace json::internal
