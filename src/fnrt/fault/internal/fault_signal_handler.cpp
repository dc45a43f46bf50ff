#include "fnrt/fault/internal/fault_signal_handler.h"

#include <ucontext.h>

#include <csignal>
#include <cstdint>

#include "fnrt/fault/hardware_fault.h"
#include "fnrt/fault/internal/fatal_report.h"
#include "fnrt/fault/internal/thread_fault_state.h"

namespace fnrt::fault::fault_internal {
namespace {

void OnFaultSignal(int signal, siginfo_t* info, void* context) {
  if (info->si_code <= 0) {
    // Sent by a process, not raised by an instruction: end as that signal would.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  ThreadFaultState& state = tls_state;
  const auto* machine = static_cast<const ucontext_t*>(context);
  const void* pc = nullptr;
  bool on_alt_stack = false;
#if defined(__x86_64__)
  pc = reinterpret_cast<const void*>(machine->uc_mcontext.gregs[REG_RIP]);
  const auto sp = static_cast<std::uintptr_t>(machine->uc_mcontext.gregs[REG_RSP]);
  on_alt_stack = state.alt_stack_low != 0 && sp - state.alt_stack_low < state.alt_stack_size;
#else
  (void)machine;
#endif
  // A fault while a fault is already being handled on this thread cannot be
  // caught again.
  if (state.armed > 0 && state.recording == 0 && !on_alt_stack) {
    // The trace starts at this instruction: the frames of the signal's
    // delivery and of this handler above it are the fault path's own.
    state.pending_fault_pc = reinterpret_cast<std::uintptr_t>(pc);
    throw HardwareFault(signal, info->si_code, info->si_addr);
  }
  ReportFaultSignalAndExit(signal, info, pc);
}

}  // namespace

void InstallFaultSignalHandler() {
  struct sigaction action {};
  action.sa_sigaction = &OnFaultSignal;
  // SA_NODEFER: the handler is left by unwinding, not by returning, so the
  // signal must not stay blocked.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(signal, &action, nullptr);
}

}  // namespace fnrt::fault::fault_internal
