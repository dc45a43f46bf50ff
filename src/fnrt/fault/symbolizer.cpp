#include "fnrt/fault/symbolizer.h"

#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <mutex>

namespace fnrt::fault {
namespace {

// Debugging information is read only from the modules themselves: resolving a
// fault must never go looking for files elsewhere, let alone on the network.
int NoSeparateDebugInfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*, GElf_Word,
                        char**) {
  return -1;
}

class ProcessSymbols {
 public:
  ~ProcessSymbols() {
    if (dwfl_ != nullptr) dwfl_end(dwfl_);
  }

  std::mutex& lock() { return lock_; }

  // Call with lock() held.
  SourceLocation Lookup(CodeAddress address) {
    SourceLocation location;
    if (!Load()) return location;
    const Dwarf_Addr pc = address.lookup();
    Dwfl_Module* module = dwfl_addrmodule(dwfl_, pc);
    if (module == nullptr && !reloaded_) {
      // A module loaded after the first fault; look at the process once more.
      Report();
      reloaded_ = true;
      module = dwfl_addrmodule(dwfl_, pc);
    }
    if (module == nullptr) return location;
    if (const char* name = dwfl_module_addrname(module, pc)) location.symbol = name;
    if (Dwfl_Line* line = dwfl_module_getsrc(module, pc)) {
      int number = 0;
      if (const char* file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr)) {
        location.path = file;
        location.line = number;
      }
    }
    return location;
  }

 private:
  bool Load() {
    if (dwfl_ != nullptr) return true;
    if (failed_) return false;
    callbacks_.find_elf = dwfl_linux_proc_find_elf;
    callbacks_.find_debuginfo = NoSeparateDebugInfo;
    callbacks_.section_address = nullptr;
    callbacks_.debuginfo_path = nullptr;
    dwfl_ = dwfl_begin(&callbacks_);
    if (dwfl_ == nullptr || !Report()) {
      if (dwfl_ != nullptr) dwfl_end(dwfl_);
      dwfl_ = nullptr;
      failed_ = true;
      return false;
    }
    return true;
  }

  bool Report() {
    dwfl_report_begin(dwfl_);
    const bool ok = dwfl_linux_proc_report(dwfl_, getpid()) == 0;
    return dwfl_report_end(dwfl_, nullptr, nullptr) == 0 && ok;
  }

  std::mutex lock_;
  Dwfl_Callbacks callbacks_{};
  Dwfl* dwfl_ = nullptr;
  bool failed_ = false;
  bool reloaded_ = false;
};

ProcessSymbols& Symbols() {
  // Built on first use and never destroyed: a fault may be resolved while the
  // process is exiting.
  static ProcessSymbols* symbols = new ProcessSymbols;
  return *symbols;
}

}  // namespace

SourceLocation Resolve(CodeAddress address) {
  ProcessSymbols& symbols = Symbols();
  std::lock_guard<std::mutex> guard(symbols.lock());
  return symbols.Lookup(address);
}

bool TryResolve(CodeAddress address, SourceLocation& location) {
  ProcessSymbols& symbols = Symbols();
  std::unique_lock<std::mutex> guard(symbols.lock(), std::try_to_lock);
  if (!guard.owns_lock()) return false;
  location = symbols.Lookup(address);
  return true;
}

}  // namespace fnrt::fault
