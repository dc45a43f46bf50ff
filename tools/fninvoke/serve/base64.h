#pragma once

// Base64 (RFC 4648, the standard alphabet) for the client context header.

#include <cstdint>
#include <string_view>
#include <vector>

namespace fninvoke {

// Decodes `text` into `out`. The "=" padding may be left out; anything else
// outside the alphabet (whitespace too), padding in the middle, or a length
// that no encoding has is refused: false, `out` unspecified.
bool DecodeBase64(std::string_view text, std::vector<std::uint8_t>& out);

}  // namespace fninvoke
