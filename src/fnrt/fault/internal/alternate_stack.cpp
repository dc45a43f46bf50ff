#include "fnrt/fault/internal/alternate_stack.h"

#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "fnrt/fault/internal/thread_fault_state.h"

namespace fnrt::fault::fault_internal {
namespace {

// The fault handler and the unwinder's search for the catch take a few
// kilobytes.
constexpr std::size_t kAltStackSize = 64 * 1024;

// Frees a thread's own alternate signal stack when the thread ends.
struct AltStackOwner {
  void* mapping = nullptr;
  std::size_t length = 0;
  std::uintptr_t stack_low = 0;

  ~AltStackOwner() {
    if (mapping == nullptr) return;
    tls_state.alt_stack_ready = false;
    tls_state.alt_stack_low = 0;
    tls_state.alt_stack_size = 0;
    stack_t current{};
    // Someone else may have put in a stack of their own meanwhile; then ours
    // may still be in use through theirs and is left alone.
    if (sigaltstack(nullptr, &current) != 0 || reinterpret_cast<std::uintptr_t>(current.ss_sp) != stack_low)
      return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (sigaltstack(&off, nullptr) == 0) munmap(mapping, length);
  }
};
thread_local AltStackOwner alt_stack_owner;

}  // namespace

void PrepareAlternateStack() {
  ThreadFaultState& state = tls_state;
  if (state.alt_stack_ready) return;
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0 &&
      current.ss_sp != nullptr) {
    // The thread has one already (a sanitizer's, for one): use it as it is.
    state.alt_stack_low = reinterpret_cast<std::uintptr_t>(current.ss_sp);
    state.alt_stack_size = current.ss_size;
    state.alt_stack_ready = true;
    return;
  }
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t length = kAltStackSize + page;
  void* mapping =
      mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) return;   // faults are still caught, short of an exhausted stack
  mprotect(mapping, page, PROT_NONE);  // a guard below the stack
  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page;
  stack.ss_size = kAltStackSize;
  if (sigaltstack(&stack, nullptr) != 0) {
    munmap(mapping, length);
    return;
  }
  alt_stack_owner.mapping = mapping;
  alt_stack_owner.length = length;
  alt_stack_owner.stack_low = reinterpret_cast<std::uintptr_t>(stack.ss_sp);
  state.alt_stack_low = alt_stack_owner.stack_low;
  state.alt_stack_size = kAltStackSize;
  state.alt_stack_ready = true;
}

}  // namespace fnrt::fault::fault_internal
