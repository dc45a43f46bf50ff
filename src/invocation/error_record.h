#pragma once

// The error record that carries a failed invocation's error value to the peer.

#include <memory>

#include "base/error.h"
#include "invocation/messages.h"

namespace invocation {

using base::Error;

// The record of an error that is not a fault: Message and Type from the error
// (Type is the bare type name), no stack trace (null), ShouldExit false.
std::unique_ptr<messages::InvokeResponse_Error> ErrorRecordFor(const Error& error);

}  // namespace invocation
