#include "handler.h"

std::pair<std::string, invocation::Error> Handler() { return {"Hello World", invocation::Error()}; }
