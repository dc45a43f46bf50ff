/*
 * Builds each shared end-of-stream error once, on first use, and returns references to it.
 */
#include "fnrt/base/error.h"

namespace fnrt::base {

const Error& EndOfStream() {
  static const Error error(ErrorCode::kEndOfStream, "EOF");
  return error;
}

const Error& UnexpectedEndOfStream() {
  static const Error error(ErrorCode::kUnexpectedEnd, "unexpected EOF");
  return error;
}

}  // namespace fnrt::base
