#pragma once

#include <string>

#include "fnrt/invocation/messages.h"

namespace fninvoke {

// The error record as a JSON object with the record's own member names:
// {"Message":...,"Type":...,"StackTrace":[{"Path":...,"Line":...,"Label":...}],"ShouldExit":...}
// A record without a trace has "StackTrace":null. Texts that are not UTF-8
// are written as the project's JSON writer writes them (U+FFFD for a stray
// byte).
std::string ErrorRecordJson(const fnrt::messages::InvokeResponse_Error& error);

}  // namespace fninvoke
