#pragma once

// Text from the function or from a request, made fit for an HTTP header.

#include <string>
#include <string_view>

namespace fninvoke {

// `text` with every control byte (below 0x20, and 0x7F), CR and LF among
// them, replaced by a space, so that it can neither end the header nor add
// another. The full text travels elsewhere (the body, the log) when it matters.
inline std::string HeaderSafe(std::string_view text) {
  std::string safe(text);
  for (char& c : safe) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = ' ';
  }
  return safe;
}

}  // namespace fninvoke
