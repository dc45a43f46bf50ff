// The function: the handler of request_info.h, served for the process's life.
#include "request_info.h"

int main() { fnrt::Start(Describe); }
