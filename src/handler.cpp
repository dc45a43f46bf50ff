/*
 * Pairs a fixed text with a default-constructed error, reading no input.
 */
#include "handler.h"

std::pair<std::string, fnrt::base::Error> Handler() { return {"Hello World", fnrt::base::Error()}; }
