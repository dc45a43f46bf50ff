#include "fnrt/fault/internal/exception_description.h"

#include <cxxabi.h>

#include <charconv>
#include <cstddef>
#include <exception>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "fnrt/base/error.h"
#include "fnrt/base/type_name.h"
#include "fnrt/fault/internal/fatal_report.h"

namespace fnrt::fault::fault_internal {
namespace {

template <class Number>
FaultValue NumberValue(Number value) {
  if constexpr (std::is_same_v<Number, bool>) {
    return {value ? "true" : "false", "bool"};
  } else if constexpr (std::is_same_v<Number, char>) {
    return {std::string(1, value), "char"};
  } else if constexpr (std::is_floating_point_v<Number>) {
    char text[64];
    const auto [end, failed] = std::to_chars(text, text + sizeof text, value);
    return {failed == std::errc() ? std::string(text, end) : std::string(),
            base::BareTypeName(typeid(Number))};
  } else {
    return {std::to_string(value), base::BareTypeName(typeid(Number))};
  }
}

// A thread exit or cancellation cannot be stopped (the C library aborts the
// process if its unwind is not carried on): the thread goes, and the call it
// was running could never be answered, so the process ends as for any fault
// that escapes. The forced unwind has no C++ object behind the reference that
// catches it, hence no checks of that binding.
__attribute__((no_sanitize("undefined"))) void EndProcessOnForcedUnwind() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    ReportAndExit("thread exit or cancellation unwound through a fault catcher", 0);
  } catch (...) {
  }
}

}  // namespace

FaultValue DescribeHandledException() {
  // No exception_ptr can stand for an exception raised by foreign code, and
  // such an exception has no C++ type to look at.
  if (std::current_exception() == nullptr) {
    EndProcessOnForcedUnwind();
    return {"fault raised by foreign code: not a C++ exception", "ForeignException"};
  }
  const std::type_info* type = abi::__cxa_current_exception_type();
  try {
    throw;
  } catch (const std::exception& e) {
    return {e.what(), base::BareTypeName(typeid(e))};
  } catch (const base::Error& e) {
    return {e.message(), e.type_name()};
  } catch (std::nullptr_t) {
    return {"fault raised without a value", "nullptr_t"};
  } catch (const char* text) {
    return {text != nullptr ? text : "", "string"};
  } catch (const std::string& text) {
    return {text, "string"};
  } catch (std::string_view text) {
    return {std::string(text), "string"};
  } catch (bool v) {
    return NumberValue(v);
  } catch (char v) {
    return NumberValue(v);
  } catch (int v) {
    return NumberValue(v);
  } catch (unsigned v) {
    return NumberValue(v);
  } catch (long v) {
    return NumberValue(v);
  } catch (unsigned long v) {
    return NumberValue(v);
  } catch (long long v) {
    return NumberValue(v);
  } catch (unsigned long long v) {
    return NumberValue(v);
  } catch (short v) {
    return NumberValue(v);
  } catch (unsigned short v) {
    return NumberValue(v);
  } catch (signed char v) {
    return NumberValue(v);
  } catch (unsigned char v) {
    return NumberValue(v);
  } catch (float v) {
    return NumberValue(v);
  } catch (double v) {
    return NumberValue(v);
  } catch (long double v) {
    return NumberValue(v);
  } catch (...) {
    if (type == nullptr) return {"fault raised with a value of an unknown type", "UnknownFault"};
    return {"fault raised with a value of type " + base::Demangle(type->name()), base::BareTypeName(*type)};
  }
}

}  // namespace fnrt::fault::fault_internal
