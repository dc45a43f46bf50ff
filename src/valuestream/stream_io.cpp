#include "fnrt/valuestream/stream_io.h"

namespace valuestream {

Error FormatError(std::string_view text) {
  std::string message(kFormatPrefix);
  message += text;
  return Error(base::ErrorCode::kFormat, std::move(message));
}

Error PlainError(std::string_view text) { return Error(base::ErrorCode::kFormat, std::string(text)); }

}  // namespace valuestream
