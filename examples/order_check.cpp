// The function: the handler of order_check.h, served for the process's life.
#include "order_check.h"

int main() { fnrt::Start(Check); }
