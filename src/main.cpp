// Entry point: hands the handler to the start operation, which serves for the
// rest of the process's life.
#include <string>
#include <utility>

#include "invocation/error.h"

// The answer to every invocation.
std::pair<std::string, invocation::Error> Handler() { return {"Hello World", invocation::Error()}; }

int main() {
  // The start operation is added with the listener.
  return 0;
}
