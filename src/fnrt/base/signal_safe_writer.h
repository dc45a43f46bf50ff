#pragma once

// Writing bytes from code that may run in a signal handler or while the
// process is failing: nothing here allocates, takes a lock or calls anything
// that is not async-signal-safe.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fnrt::base {

// Writes all of `bytes` to `fd`: one write(2), and more only to finish a write
// that the system cut short or that a signal interrupted. Returns false, with
// the rest unwritten, at any other failure or when a write makes no progress.
bool WriteFully(int fd, std::string_view bytes);

// WriteFully to standard error.
bool WriteToStandardError(std::string_view bytes);

// "0x" and the lower-case hexadecimal digits of a number, without leading
// zeros ("0x0" for zero), held in the object itself.
class HexText {
 public:
  explicit HexText(std::uintptr_t value) noexcept;

  // Valid while this object lives.
  std::string_view view() const noexcept { return {digits_ + begin_, sizeof digits_ - begin_}; }

 private:
  char digits_[2 + 2 * sizeof(std::uintptr_t)];
  std::size_t begin_;
};

}  // namespace fnrt::base
