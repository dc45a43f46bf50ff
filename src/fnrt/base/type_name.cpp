/*
 * Demangles type names and cuts them down to their last component, first trimming pointer,
 * reference and const endings, then scanning once from left to right.
 */
#include "fnrt/base/type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace fnrt::base {

std::string Demangle(const char* mangled) {
  if (mangled == nullptr) return {};
  int status = 0;
  // The demangler allocates its result with malloc, so it is released with free.
  std::unique_ptr<char, decltype(&std::free)> text(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && text ? std::string(text.get()) : std::string(mangled);
}

std::string BareTypeName(const std::type_info& type) { return BareTypeName(Demangle(type.name())); }

std::string BareTypeName(std::string_view name) {
  // A pointer names the type it points to.
  while (true) {
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name.ends_with("*") || name.ends_with("&")) {
      name.remove_suffix(1);
    } else if (name.ends_with(" const") && name.find('<') == std::string_view::npos) {
      // Endings come off one per round: "app::Error const*" loses "*", then " const".
      name.remove_suffix(6);
    } else {
      break;
    }
  }
  // Keep what follows the last "::" outside brackets, without template arguments.
  std::string bare;
  // Text inside brackets is skipped, so a "::" among template arguments clears nothing:
  // "a::Map<b::Key>::Node" gives "Node".
  int depth = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<' || c == '(') {
      ++depth;
      continue;
    }
    if (c == '>' || c == ')') {
      if (depth > 0) --depth;
      continue;
    }
    if (depth > 0) continue;
    if (c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      // What was gathered so far was only a qualifier, so it is dropped.
      bare.clear();
      ++i;
      continue;
    }
    bare += c;
  }
  while (!bare.empty() && bare.back() == ' ') bare.pop_back();
  return bare;
}

}  // namespace fnrt::base
