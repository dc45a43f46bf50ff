#include "fnrt/fault/stack_frames.h"

#include <algorithm>

#include "fnrt/base/type_name.h"
#include "fnrt/fault/symbolizer.h"

namespace fnrt::fault {
namespace {

// The index just past the bracket that closes the one at text[open].
std::size_t SkipBracketed(std::string_view text, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<' || c == '(' || c == '[' || c == '{') ++depth;
    if (c == '>' || c == ')' || c == ']' || c == '}') {
      if (--depth == 0) return i + 1;
    }
  }
  return text.size();
}

// "{lambda(int)#2}" gives "lambda2", "{unnamed type#1}" gives "unnamed1".
std::string LocalEntityName(std::string_view braced) {
  const std::string_view kind = braced.starts_with("{lambda") ? "lambda" : "unnamed";
  const std::size_t hash = braced.rfind('#');
  std::string name(kind);
  if (hash != std::string_view::npos) name += braced.substr(hash + 1, braced.size() - hash - 2);
  return name;
}

// Takes an operator's name starting at text[i] ("operator()", "operator<<",
// "operator new[]", "operator bool"); returns the index after it.
std::size_t TakeOperator(std::string_view text, std::size_t i, std::string& name) {
  constexpr std::string_view kOperator = "operator";
  name += kOperator;
  i += kOperator.size();
  if (text.substr(i).starts_with("()")) {
    name += "()";
    return i + 2;
  }
  if (i < text.size() && text[i] == ' ') {
    // A word operator (new, delete) or a conversion to a named type.
    std::size_t end = i + 1;
    while (end < text.size() && text[end] != '(' && text[end] != '<') ++end;
    name += text.substr(i, end - i);
    return end;
  }
  constexpr std::string_view kSymbols = "+-*/%^&|~!=<>,[]";
  while (i < text.size() && kSymbols.find(text[i]) != std::string_view::npos) name += text[i++];
  return i;
}

// Whether `part` is the namespace of one of the runtime's layers, which
// traces name as the package of the runtime's frames rather than the fnrt
// that holds them all.
bool IsRuntimeLayer(std::string_view part) {
  for (std::string_view layer :
       {"base", "valuestream", "json", "fault", "rpc", "invocation", "server", "messages"}) {
    if (part == layer) return true;
  }
  return false;
}

}  // namespace

StackFrame FormatFrame(std::string_view qualified_name, std::string_view path, int line) {
  const auto slashes = std::count(qualified_name.begin(), qualified_name.end(), '/');
  const long keep = static_cast<long>(slashes) + 2;
  long p = static_cast<long>(path.size());
  for (long n = 0; n < keep; ++n) {
    const std::size_t slash = p == 0 ? std::string_view::npos : path.substr(0, p).rfind('/');
    if (slash == std::string_view::npos) {
      p = -1;
      break;
    }
    p = static_cast<long>(slash);
  }
  StackFrame frame;
  frame.path = std::string(p < 0 ? path : path.substr(static_cast<std::size_t>(p) + 1));
  std::string_view label = qualified_name;
  if (const std::size_t slash = label.rfind('/'); slash != std::string_view::npos)
    label.remove_prefix(slash + 1);
  if (const std::size_t dot = label.find('.'); dot != std::string_view::npos) label.remove_prefix(dot + 1);
  frame.label = std::string(label);
  frame.line = line;
  return frame;
}

std::string QualifiedFunctionName(std::string_view symbol) {
  if (!symbol.starts_with("_Z")) return std::string(symbol);
  const std::string demangled = base::Demangle(std::string(symbol).c_str());
  if (demangled == symbol) return demangled;  // not a C++ name after all
  std::string_view text = demangled;
  if (const std::size_t clone = text.find(" [clone "); clone != std::string_view::npos) {
    text = text.substr(0, clone);
  }

  std::vector<std::string> parts;
  std::size_t function_part = std::string_view::npos;  // the first part followed by a parameter list
  bool outermost_anonymous = false;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (current.empty() && text.substr(i).starts_with("operator")) {
      i = TakeOperator(text, i, current);
    } else if (text.substr(i).starts_with("(anonymous namespace)")) {
      // File-local; at the outermost level it stands for the global namespace.
      if (i == 0 || parts.empty()) outermost_anonymous = true;
      i += std::string_view("(anonymous namespace)").size();
      if (text.substr(i).starts_with("::")) i += 2;
    } else if (c == '(') {
      // A parameter list ends the function's name; what follows a "::" after
      // it is local to the function.
      i = SkipBracketed(text, i);
      if (function_part == std::string_view::npos) function_part = parts.size();
      parts.push_back(std::move(current));
      current.clear();
      const std::size_t scope = text.find("::", i);
      if (scope == std::string_view::npos) break;
      i = scope + 2;
    } else if (c == '<' || c == '[') {
      i = SkipBracketed(text, i);  // template arguments, ABI tags
    } else if (c == '{') {
      const std::size_t end = SkipBracketed(text, i);
      current = LocalEntityName(text.substr(i, end - i));
      i = end;
    } else if (c == ':' && text.substr(i).starts_with("::")) {
      parts.push_back(std::move(current));
      current.clear();
      i += 2;
    } else if (c == ' ') {
      // Whatever came before was the return type.
      parts.clear();
      current.clear();
      outermost_anonymous = false;
      ++i;
    } else {
      current += c;
      ++i;
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  std::erase(parts, std::string());
  if (parts.size() >= 2 && parts.back() == "operator()" && parts[parts.size() - 2].starts_with("lambda")) {
    parts.pop_back();  // a lambda's call operator stands for the lambda
  }
  if (parts.empty()) return std::string(symbol);
  if (function_part != std::string_view::npos && function_part >= 2 && parts[0] == "fnrt" &&
      IsRuntimeLayer(parts[1])) {
    parts.erase(parts.begin());
    --function_part;
  }

  const bool global = function_part == 0 || parts.size() == 1 || outermost_anonymous;
  std::string qualified = global ? "main" : parts.front();
  for (std::size_t k = global ? 0 : 1; k < parts.size(); ++k) {
    qualified += '.';
    qualified += parts[k];
  }
  return qualified;
}

std::vector<StackFrame> BuildStackTrace(std::span<const CodeAddress> addresses) {
  std::vector<StackFrame> trace;
  const std::size_t count = std::min(addresses.size(), kMaxStackFrames);
  trace.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const SourceLocation location = Resolve(addresses[k]);
    const std::string name = location.symbol.empty() ? std::string() : QualifiedFunctionName(location.symbol);
    trace.push_back(FormatFrame(name, location.path, location.line));
  }
  return trace;
}

}  // namespace fnrt::fault
