#pragma once

// Readable names of C++ types and functions, for error records and traces.

#include <string>
#include <string_view>
#include <typeinfo>

namespace fnrt::base {

// The demangled form of a mangled symbol or type name; the input unchanged
// when it is not a mangled name.
std::string Demangle(const char* mangled);

// The bare name of a type: demangled, without namespaces, enclosing classes or
// template arguments ("std::runtime_error" gives "runtime_error"). A pointer
// type gives the name of the type it points to.
std::string BareTypeName(const std::type_info& type);

// The bare name within a demangled type name, by the same rule.
std::string BareTypeName(std::string_view demangled);

}  // namespace fnrt::base
