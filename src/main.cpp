// Entry point: hands the handler to the start operation, which serves for the
// rest of the process's life.
#include "handler.h"

int main() {
  // The start operation is added with the listener.
  return 0;
}
