/*
 * Sends bytes with plain write calls and formats hexadecimal numbers in place.
 */
#include "fnrt/base/signal_safe_writer.h"

#include <unistd.h>

#include <cerrno>

namespace fnrt::base {

bool WriteFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // If 3 of 10 bytes went out, the loop goes on with the other 7.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool WriteToStandardError(std::string_view bytes) { return WriteFully(STDERR_FILENO, bytes); }

// Digits fill the buffer from its end: 0x2f stores f, 2, x, 0.
HexText::HexText(std::uintptr_t value) noexcept : begin_(sizeof digits_) {
  do {
    digits_[--begin_] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  digits_[--begin_] = 'x';
  digits_[--begin_] = '0';
}

}  // namespace fnrt::base
