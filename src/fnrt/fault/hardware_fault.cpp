/*
 * Turns a fault signal and its si_code into fixed text, and builds the exception that carries that
 * text to a catcher. The two lookup functions return string literals, and the constructor joins
 * them in the object's own message array, so the text needs no heap and what() stays valid as long
 * as the object lives.
 */
#include "fnrt/fault/hardware_fault.h"

#include <csignal>
#include <cstddef>
#include <string_view>

#include "fnrt/base/signal_safe_writer.h"

namespace fnrt::fault {
namespace {

// Appends text to buffer[0..size) at *at, always leaving room for the final NUL.
void Append(char* buffer, std::size_t size, std::size_t* at, std::string_view text) {
  for (const char c : text) {
    // One place is kept for the NUL, so a 128-byte buffer takes 127 characters. Longer text is
    // cut, and later calls then only rewrite the terminator.
    if (*at + 1 >= size) break;
    buffer[(*at)++] = c;
  }
  buffer[*at] = '\0';
}

}  // namespace

const char* FaultSignalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    default:
      return "signal";
  }
}

const char* DescribeFaultSignal(int signal, int code) {
  switch (signal) {
    case SIGSEGV:
      return code == SEGV_ACCERR ? "memory access not permitted" : "invalid memory address";
    case SIGBUS:
      return code == BUS_ADRALN ? "misaligned memory access" : "memory access beyond the object";
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV:
          return "integer divide by zero";
        case FPE_INTOVF:
          return "integer overflow";
        default:
          return "floating-point exception";
      }
    case SIGILL:
      return "illegal instruction";
    default:
      return "fault";
  }
}

HardwareFault::HardwareFault(int signal, int code, const void* address) noexcept
    : signal_(signal), address_(address) {
  std::size_t at = 0;
  Append(message_, sizeof message_, &at, "hardware fault: ");
  Append(message_, sizeof message_, &at, DescribeFaultSignal(signal, code));
  if (signal == SIGSEGV || signal == SIGBUS) {
    Append(message_, sizeof message_, &at, " ");
    Append(message_, sizeof message_, &at, base::HexText(reinterpret_cast<std::uintptr_t>(address)).view());
    // Reading a member at offset 16 through a null pointer faults at address 16, not 0, so an
    // address below 4096 is told as null.
    if (reinterpret_cast<std::uintptr_t>(address) < 4096)
      Append(message_, sizeof message_, &at, " (null pointer)");
  }
  Append(message_, sizeof message_, &at, " [");
  Append(message_, sizeof message_, &at, FaultSignalName(signal));
  Append(message_, sizeof message_, &at, "]");
}

}  // namespace fnrt::fault
