#pragma once

// Telling, in words and a type name, what value an exception carries.

#include <string>

namespace fnrt::fault::fault_internal {

struct FaultValue {
  std::string message;
  std::string type;  // the bare type name ("runtime_error"), or the kind of value ("string", "int")
};

// Call while an exception is being handled (in a catch block, or in the
// terminate handler); raises it again to look at it. Exceptions describe
// themselves (what(), or the message and type name of an error value); texts,
// numbers and null are told as they are; any other value by its type. A raise
// by foreign code has no C++ value and is told as such. A thread exit or
// cancellation cannot be stopped: it ends the process with a fatal report.
FaultValue DescribeHandledException();

}  // namespace fnrt::fault::fault_internal
