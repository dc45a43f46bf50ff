// A test-only function whose handler reads through a null pointer: it is
// linked and packaged like hello-function, so that its error reply shows
// whether a trace from the shipped executable names the faulting function,
// its file and its line.
#include "fnrt/server/start.h"
#include "process/faulting_handler.h"

int main() { fnrt::server::Start(faulting::FaultingHandler); }
