#pragma once

// The function's own behaviour: the answer to every invocation.

#include <string>
#include <utility>

#include "fnrt/base/error.h"

// Returns the text "Hello World" and a null error, whatever the invocation.
// Holds no state, so it is safe to call from any number of threads at once.
std::pair<std::string, fnrt::base::Error> Handler();
