// The function: the handler of greeter.h, served for the process's life.
#include "greeter.h"

int main() { fnrt::Start(Greet); }
