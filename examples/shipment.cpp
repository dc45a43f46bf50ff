// The function: the handler of shipment.h, served for the process's life.
#include "shipment.h"

int main() { fnrt::Start(Ship); }
