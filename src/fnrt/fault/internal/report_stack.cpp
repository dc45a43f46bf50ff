#include "fnrt/fault/internal/report_stack.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstddef>

namespace fnrt::fault::fault_internal {
namespace {

// Enough for the symbolizer to load the executable's tables and name 64
// frames.
constexpr std::size_t kReportStackSize = 1024 * 1024;

}  // namespace

void RunOnReportStack(void (*body)()) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* mapping = mmap(nullptr, kReportStackSize + page, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) {
    body();
    return;
  }
  mprotect(mapping, page, PROT_NONE);  // a guard below the stack
  static ucontext_t caller;
  static ucontext_t report;
  if (getcontext(&report) != 0) {
    body();
    return;
  }
  report.uc_stack.ss_sp = static_cast<char*>(mapping) + page;
  report.uc_stack.ss_size = kReportStackSize;
  report.uc_link = &caller;
  makecontext(&report, body, 0);
  if (swapcontext(&caller, &report) != 0) body();
}

}  // namespace fnrt::fault::fault_internal
