// A test-only function for fninvoke run: its event says how to misbehave.
//   "print"  prints a line on standard output, then answers "printed"
//   "abort"  ends the process by SIGABRT in the middle of the call
// Anything else is answered "fine".
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fnrt/function.h"

std::string Misbehave(std::string_view event) {
  if (event == "print") {
    std::puts("a line the handler printed");
    std::fflush(stdout);
    return "printed";
  }
  if (event == "abort") std::abort();
  return "fine";
}

int main() { fnrt::Start(Misbehave); }
