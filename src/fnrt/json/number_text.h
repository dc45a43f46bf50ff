#pragma once

// Reading a JSON number literal (as json::Reader::ReadNumber returns it from
// a checked text) into a C++ number, exactly and without locale.
// The public templates include it, so it sits beside them rather than in
// internal/; its names, in json::internal, are no interface.

#include <charconv>
#include <string_view>
#include <system_error>

#include "fnrt/json/type_kinds.h"

namespace fnrt::json::internal {

// True when the checked number literal stands for a value whose magnitude is
// at least 1 (its leading digit sits at a power of ten of 0 or more). Tells
// an overflow from an underflow when a float cannot hold the literal.
bool MagnitudeAtLeastOne(std::string_view literal);

// Stores the literal's value in `out` and returns true when it is an integer
// that T holds: no fraction, no exponent (so 1.0 and 1e2 are refused), within
// T's range ("-0" is 0 for every type). Otherwise leaves `out` unchanged and
// returns false.
template <Integer T>
bool ParseInteger(std::string_view literal, T& out) {
  const char* const end = literal.data() + literal.size();
  T value{};
  const auto [stop, error] = std::from_chars(literal.data(), end, value);
  if (error == std::errc() && stop == end) {
    out = value;
    return true;
  }
  if (literal == "-0") {  // from_chars refuses the sign for unsigned types
    out = 0;
    return true;
  }
  return false;
}

// Stores the nearest T to the literal's value in `out` and returns true,
// unless the value is beyond T's largest finite magnitude: then leaves `out`
// unchanged and returns false. A value too small for T becomes zero of its
// sign.
template <Floating T>
bool ParseFloat(std::string_view literal, T& out) {
  const char* const end = literal.data() + literal.size();
  T value{};
  const auto [stop, error] = std::from_chars(literal.data(), end, value, std::chars_format::general);
  if (error == std::errc() && stop == end) {
    out = value;
    return true;
  }
  if (error == std::errc::result_out_of_range && !MagnitudeAtLeastOne(literal)) {
    out = literal.front() == '-' ? -T(0) : T(0);
    return true;
  }
  return false;
}

}  // namespace fnrt::json::internal
