#pragma once

// The error record that carries a failed invocation's error value, or its
// fault, to the peer.

#include <memory>

#include "fnrt/base/error.h"
#include "fnrt/fault/fault_report.h"
#include "fnrt/invocation/messages.h"

namespace fnrt::invocation {

using base::Error;

// The record of an error that is not a fault: Message and Type from the error
// (Type is the bare type name), no stack trace (null), ShouldExit false.
std::unique_ptr<messages::InvokeResponse_Error> ErrorRecordFor(const Error& error);

// The record of a caught fault: Message and Type from the report, its frames
// as the stack trace in the same order, and ShouldExit true, since the process
// may be in any state after a fault.
std::unique_ptr<messages::InvokeResponse_Error> FaultRecordFor(fault::FaultReport report);

}  // namespace fnrt::invocation
