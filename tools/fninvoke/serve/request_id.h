#pragma once

#include <string>

namespace fninvoke {

// A fresh request id: a random (version 4) UUID in its 36-character text.
std::string NewRequestId();

}  // namespace fninvoke
