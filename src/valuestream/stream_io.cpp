#include "valuestream/stream_io.h"

namespace valuestream {

Error FormatError(std::string_view text) {
  std::string message(kFormatPrefix);
  message += text;
  return Error(std::move(message), "Error");
}

Error PlainError(std::string_view text) { return Error(std::string(text), "Error"); }

const Error& EndOfStream() {
  static const Error error("EOF", "Error");
  return error;
}

const Error& UnexpectedEndOfStream() {
  static const Error error("unexpected EOF", "Error");
  return error;
}

}  // namespace valuestream
