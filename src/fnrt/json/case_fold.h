#pragma once

#include <string_view>

namespace fnrt::json {

// Reports whether the UTF-8 text `text` equals the ASCII text `ascii_key`
// under Unicode simple case folding. Besides the ASCII letters of the other
// case, only two code points fold onto an ASCII letter: U+017F (long s) with
// "s"/"S" and U+212A (Kelvin sign) with "k"/"K"; every other non-ASCII
// character, and every byte that is not well-formed UTF-8, matches nothing.
bool EqualFoldToAscii(std::string_view text, std::string_view ascii_key);

}  // namespace fnrt::json
