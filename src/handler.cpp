#include "handler.h"

std::pair<std::string, base::Error> Handler() { return {"Hello World", base::Error()}; }
