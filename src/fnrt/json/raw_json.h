#pragma once

#include <string>

namespace fnrt::json {

// A JSON text the author wrote, carried as it stands. The writer checks it is
// one well-formed value (CheckJsonSyntax) and appends it without its
// surrounding whitespace; the decoder fills it with the text of one value,
// exactly as it appears in the input.
struct RawJson {
  std::string text;

  friend bool operator==(const RawJson&, const RawJson&) = default;
};

}  // namespace fnrt::json
