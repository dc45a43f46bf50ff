#pragma once

// The text work of the handler log and the fault log: reading a setting's
// name, and putting text into a text line so that one call of the logger is
// one line whatever it holds. Shared by both logs (every function carries the
// fault log, a function that never logs without the handler log): plain
// string work, no fmt.

#include <string>
#include <string_view>

namespace fnrt::invocation::log_internal {

// Whether `text` is `lower` but for the case of its ASCII letters.
bool EqualsIgnoringCase(std::string_view text, std::string_view lower);

// Appends `text` as one line: each control byte escaped as \n, \r, \t or
// \xNN, everything else as it stands.
void AppendOneLine(std::string& out, std::string_view text);

// Appends a key or a text value of a key=value field: bare, or in double
// quotes when it is empty or holds a space, a double quote or a control byte,
// with \" \\ and the escapes above inside the quotes.
void AppendTextToken(std::string& out, std::string_view text);

}  // namespace fnrt::invocation::log_internal
