#pragma once

// The fault value that stands for a hardware fault (an invalid memory access,
// an arithmetic fault, an illegal instruction) raised on a thread whose fault
// catcher is armed.

#include <cstdint>
#include <exception>

namespace fnrt::fault {

class HardwareFault : public std::exception {
 public:
  // Builds the message without allocating: made inside a signal handler.
  HardwareFault(int signal, int code, const void* address) noexcept;

  const char* what() const noexcept override { return message_; }
  int signal() const { return signal_; }
  const void* address() const { return address_; }

 private:
  int signal_;
  const void* address_;
  char message_[128];
};

// A short description of a fault signal and its si_code, such as "invalid
// memory address" for SIGSEGV with SEGV_MAPERR. Never null; safe in a signal
// handler.
const char* DescribeFaultSignal(int signal, int code);

// The signal's name ("SIGSEGV"); "signal" for others. Safe in a signal handler.
const char* FaultSignalName(int signal);

}  // namespace fnrt::fault
