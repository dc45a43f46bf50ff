#include "fault/fault_catcher.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "fault/hardware_fault.h"
#include "fault/stack_capture.h"
#include "fault/stack_frames.h"
#include "fault/symbolizer.h"
#include "base/type_name.h"

#if defined(__SANITIZE_THREAD__)
#define FN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FN_THREAD_SANITIZER 1
#endif
#endif

namespace fault {

using base::Error;
namespace {

// Room for the frames above a throw (or a fault) that a trace can list.
constexpr int kCaptureCapacity = static_cast<int>(kMaxStackFrames);
// The alternate signal stack: the fault handler and the unwinder's search for
// the catch run on it, which takes a few kilobytes.
constexpr std::size_t kAltStackSize = 64 * 1024;
// Frames listed in a fault report that ends the process.
constexpr int kReportFrames = 64;
constexpr int kFaultExitStatus = 2;

// Everything the fault path keeps per thread. Plain data with constant
// initialisation, so that the signal handler can reach it safely.
struct ThreadFaultState {
  int armed = 0;      // nesting depth of armed catchers
  int recording = 0;  // inside RecordCurrentFault: raises are not recorded
  bool alt_stack_ready = false;
  std::uintptr_t alt_stack_low = 0;
  std::size_t alt_stack_size = 0;
  int captured = 0;  // frames recorded at the latest raise, 0 when none is pending
  CodeAddress frames[kCaptureCapacity];
};
constinit thread_local ThreadFaultState tls_state{};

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

void WriteAll(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Signal-safe formatting of a number in hexadecimal.
std::string_view Hex(std::uintptr_t value, char (&buffer)[2 + 2 * sizeof(std::uintptr_t)]) {
  std::size_t n = sizeof buffer;
  do {
    buffer[--n] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value != 0);
  buffer[--n] = 'x';
  buffer[--n] = '0';
  return std::string_view(buffer + n, sizeof buffer - n);
}

// ---------------------------------------------------------------------------
// Recording the stack at every raise while armed.

using RaiseFunction = _Unwind_Reason_Code (*)(_Unwind_Exception*);
std::atomic<RaiseFunction> real_raise{nullptr};

RaiseFunction RealRaise() {
  RaiseFunction raise = real_raise.load(std::memory_order_acquire);
  if (raise == nullptr) {
    raise = reinterpret_cast<RaiseFunction>(dlsym(RTLD_NEXT, "_Unwind_RaiseException"));
    if (raise == nullptr) {
      WriteAll("fatal fault: the unwinder's raise function cannot be found\n");
      _exit(kFaultExitStatus);
    }
    real_raise.store(raise, std::memory_order_release);
  }
  return raise;
}

// ---------------------------------------------------------------------------
// Describing the exception being handled.

struct FaultValue {
  std::string message;
  std::string type;
};

template <class Number>
FaultValue NumberValue(Number value) {
  if constexpr (std::is_same_v<Number, bool>) {
    return {value ? "true" : "false", "bool"};
  } else if constexpr (std::is_same_v<Number, char>) {
    return {std::string(1, value), "char"};
  } else if constexpr (std::is_floating_point_v<Number>) {
    char text[64];
    const auto [end, failed] = std::to_chars(text, text + sizeof text, value);
    return {failed == std::errc() ? std::string(text, end) : std::string(), base::BareTypeName(typeid(Number))};
  } else {
    return {std::to_string(value), base::BareTypeName(typeid(Number))};
  }
}

[[noreturn]] void ReportAndExit(std::string_view what, int skip);

// A thread exit or cancellation cannot be stopped (the C library aborts the
// process if its unwind is not carried on): the thread goes, and the call it
// was running could never be answered, so the process ends as for any fault
// that escapes. The forced unwind has no C++ object behind the reference that
// catches it, hence no checks of that binding.
__attribute__((no_sanitize("undefined"))) void EndProcessOnForcedUnwind() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    ReportAndExit("thread exit or cancellation unwound through a fault catcher", 0);
  } catch (...) {
  }
}

// Call while an exception is being handled (in a catch block, or in the
// terminate handler). Raises the exception again to look at it.
FaultValue DescribeHandledException() {
  // No exception_ptr can stand for an exception raised by foreign code, and
  // such an exception has no C++ type to look at.
  if (std::current_exception() == nullptr) {
    EndProcessOnForcedUnwind();
    return {"fault raised by foreign code: not a C++ exception", "ForeignException"};
  }
  const std::type_info* type = abi::__cxa_current_exception_type();
  try {
    throw;
  } catch (const std::exception& e) {
    return {e.what(), base::BareTypeName(typeid(e))};
  } catch (const Error& e) {
    return {e.message(), e.type_name()};
  } catch (std::nullptr_t) {
    return {"fault raised without a value", "nullptr_t"};
  } catch (const char* text) {
    return {text != nullptr ? text : "", "string"};
  } catch (const std::string& text) {
    return {text, "string"};
  } catch (std::string_view text) {
    return {std::string(text), "string"};
  } catch (bool v) {
    return NumberValue(v);
  } catch (char v) {
    return NumberValue(v);
  } catch (int v) {
    return NumberValue(v);
  } catch (unsigned v) {
    return NumberValue(v);
  } catch (long v) {
    return NumberValue(v);
  } catch (unsigned long v) {
    return NumberValue(v);
  } catch (long long v) {
    return NumberValue(v);
  } catch (unsigned long long v) {
    return NumberValue(v);
  } catch (short v) {
    return NumberValue(v);
  } catch (unsigned short v) {
    return NumberValue(v);
  } catch (signed char v) {
    return NumberValue(v);
  } catch (unsigned char v) {
    return NumberValue(v);
  } catch (float v) {
    return NumberValue(v);
  } catch (double v) {
    return NumberValue(v);
  } catch (long double v) {
    return NumberValue(v);
  } catch (...) {
    if (type == nullptr) return {"fault raised with a value of an unknown type", "UnknownFault"};
    return {"fault raised with a value of type " + base::Demangle(type->name()), base::BareTypeName(*type)};
  }
}

// ---------------------------------------------------------------------------
// Faults that end the process.

// Writes the stack of the calling thread, resolved where the symbol reader is
// free, below a report line.
void WriteResolvedStack(int skip) {
  CodeAddress frames[kReportFrames];
  const int count = CaptureStack(frames, kReportFrames, skip + 1);
  WriteAll("stack:\n");
  for (int k = 0; k < count; ++k) {
    char hex[2 + 2 * sizeof(std::uintptr_t)];
    std::string line = "  ";
    SourceLocation location;
    if (TryResolve(frames[k], location) && !location.symbol.empty()) {
      line += QualifiedFunctionName(location.symbol);
      line += "\n      ";
      line += location.path.empty() ? "?" : location.path;
      line += ':';
      line += std::to_string(location.line);
    } else {
      line += Hex(frames[k].pc, hex);
    }
    line += '\n';
    WriteAll(line);
  }
}

[[noreturn]] void ReportAndExit(std::string_view what, int skip) {
  WriteAll(std::string("fatal fault: ").append(what).append("\n"));
  WriteResolvedStack(skip + 1);
  _exit(kFaultExitStatus);
}

[[noreturn]] void OnTerminate() {
  ThreadFaultState& state = tls_state;
  state.armed = 0;  // nothing raised from here on is a fault of an invocation
  std::string what = "terminate called without an active C++ exception";
  if (std::current_exception() != nullptr) {
    const FaultValue value = DescribeHandledException();
    what = "uncaught fault of type " + value.type + ": " + value.message;
  }
  ReportAndExit(what, 0);
}

// Only async-signal-safe calls: the fault may have struck anywhere, with any
// lock held.
[[noreturn]] void ReportFaultSignalAndExit(int signal, const siginfo_t* info, const void* pc) {
  char hex[2 + 2 * sizeof(std::uintptr_t)];
  WriteAll("fatal fault: ");
  WriteAll(DescribeFaultSignal(signal, info->si_code));
  WriteAll(" [");
  WriteAll(FaultSignalName(signal));
  WriteAll("] at address ");
  WriteAll(Hex(reinterpret_cast<std::uintptr_t>(info->si_addr), hex));
  WriteAll(", instruction ");
  WriteAll(Hex(reinterpret_cast<std::uintptr_t>(pc), hex));
  WriteAll("\nstack:\n");
  CodeAddress frames[kReportFrames];
  void* pcs[kReportFrames];
  const int count = CaptureStack(frames, kReportFrames, 0);
  for (int k = 0; k < count; ++k) pcs[k] = reinterpret_cast<void*>(frames[k].pc);
  backtrace_symbols_fd(pcs, count, STDERR_FILENO);
  _exit(kFaultExitStatus);
}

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
    throw HardwareFault(signal, info->si_code, info->si_addr);
  }
  ReportFaultSignalAndExit(signal, info, pc);
}

}  // namespace

bool CatchesHardwareFaults() {
#if defined(FN_THREAD_SANITIZER)
  return false;
#else
  return true;
#endif
}

void PrepareThreadForFaults() {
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

void InstallProcessFaultHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Resolve and touch everything the fault path needs now, so that the
    // first fault loads nothing: the raise function, the unwinder and the
    // exception machinery.
    RealRaise();
    CodeAddress warm[4];
    (void)CaptureStack(warm, 4, 0);
    try {
      throw 0;
    } catch (int) {
    }
    std::set_terminate(&OnTerminate);
    if (CatchesHardwareFaults()) {
      struct sigaction action {};
      action.sa_sigaction = &OnFaultSignal;
      // SA_NODEFER: the handler is left by unwinding, not by returning, so the
      // signal must not stay blocked.
      action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
      sigemptyset(&action.sa_mask);
      for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(signal, &action, nullptr);
    }
  });
  PrepareThreadForFaults();
}

namespace fault_internal {

ArmedScope::ArmedScope() {
  PrepareThreadForFaults();
  ThreadFaultState& state = tls_state;
  if (state.armed++ == 0) state.captured = 0;
}

ArmedScope::~ArmedScope() { --tls_state.armed; }

[[gnu::noinline]] std::unique_ptr<messages::InvokeResponse_Error> RecordCurrentFault() {
  ThreadFaultState& state = tls_state;
  // The catcher's own frame first, then the stack recorded when the fault was
  // raised; if none was recorded, the stack from the catcher outward.
  CodeAddress frames[kMaxStackFrames];
  std::size_t count = 0;
  if (state.captured > 0) {
    frames[count++] = CodeAddress{reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)), false};
    for (int k = 0; k < state.captured && count < kMaxStackFrames; ++k) frames[count++] = state.frames[k];
  } else {
    count = static_cast<std::size_t>(CaptureStack(frames, static_cast<int>(kMaxStackFrames), 0));
  }
  state.captured = 0;

  // Faults while the record is made are not this invocation's.
  ++state.recording;
  struct Restore {
    ThreadFaultState& state;
    ~Restore() { --state.recording; }
  } restore{state};

  FaultValue value = DescribeHandledException();
  auto error = std::make_unique<messages::InvokeResponse_Error>();
  error->Message = std::move(value.message);
  error->StackTrace = BuildStackTrace(std::span<const CodeAddress>(frames, count));
  error->Type = std::move(value.type);
  error->ShouldExit = true;
  return error;
}

}  // namespace fault_internal
}  // namespace fault

// Records the stack of every exception raised on a thread whose catcher is
// armed, before the unwinder touches a frame, then raises it as usual. Every
// C++ throw, "throw;", std::rethrow_exception and foreign raise passes through
// here.
extern "C" _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* exception) {
  fault::ThreadFaultState& state = fault::tls_state;
  // An exception that was raised before carries the frame of its last handler
  // in private_2: raised again ("throw;"), it keeps the stack of its first raise.
  const bool raised_again = exception->private_2 != 0 && state.captured > 0;
  if (state.armed > 0 && state.recording == 0 && !raised_again) {
    // Skip this function's own frame; the list begins in the code that raised.
    state.captured = fault::CaptureStack(state.frames, fault::kCaptureCapacity, 1);
  }
  return fault::RealRaise()(exception);
}
