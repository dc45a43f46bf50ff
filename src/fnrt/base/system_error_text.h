#pragma once

#include <string>
#include <string_view>

#include "fnrt/base/error.h"

namespace fnrt::base {

// The standard lower-case description of an error number, as used in the
// process's failure texts: "address already in use", "too many open files".
// The C library's descriptions begin with a capital letter; the first letter is
// lower-cased. Unknown numbers read "errno N". Thread-safe.
std::string SystemErrorText(int error_number);

// A C library description with its first letter lower-cased, unless it starts
// with an acronym ("RPC struct is bad").
std::string LowerCaseDescription(std::string_view description);

// The failure of system call `call` with `error_number`: code kSystem and the
// text "<call>: <description>", as in "write: broken pipe".
Error SystemError(std::string_view call, int error_number);

}  // namespace fnrt::base
