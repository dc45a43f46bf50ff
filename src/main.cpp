// Entry point: hands the handler to the start operation, which serves for the
// rest of the process's life. The command line is not read.
#include "handler.h"
#include "fnrt/server/start.h"

int main() { fnrt::server::Start(Handler); }
