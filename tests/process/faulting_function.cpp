// A test-only function whose handler reads through a null pointer: it is
// linked and packaged like hello-function, so that its error reply shows
// whether a trace from the shipped executable names the faulting function,
// its file and its line.
#include <string>
#include <utility>

#include "fnrt/base/error.h"
#include "fnrt/server/start.h"

namespace {

int* volatile null_pointer = nullptr;

[[gnu::noinline]] __attribute__((no_sanitize("undefined"))) int ReadThroughNull() {
  return *null_pointer;  // the fault
}

std::pair<std::string, base::Error> FaultingHandler() {
  return {std::to_string(ReadThroughNull()), base::Error()};
}

}  // namespace

int main() { server::Start(FaultingHandler); }
