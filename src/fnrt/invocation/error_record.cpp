/*
 * Turns a failed invocation's outcome into a heap-allocated record that the caller owns. A
 * returned error is only read, while a fault report is taken by value so that its texts can be
 * moved out.
 */
#include "fnrt/invocation/error_record.h"

#include <cstdint>
#include <utility>

namespace fnrt::invocation {

std::unique_ptr<messages::InvokeResponse_Error> ErrorRecordFor(const Error& error) {
  auto record = std::make_unique<messages::InvokeResponse_Error>();
  record->Message = error.message();
  record->Type = error.type_name();
  return record;
}

std::unique_ptr<messages::InvokeResponse_Error> FaultRecordFor(fault::FaultReport report) {
  auto record = std::make_unique<messages::InvokeResponse_Error>();
  record->Message = std::move(report.message);
  record->Type = std::move(report.type);
  record->StackTrace.reserve(report.frames.size());
  // The loop takes each frame by mutable reference because its path and label are moved into the
  // entry, leaving the report's frames spent.
  for (fault::StackFrame& frame : report.frames) {
    auto entry = std::make_unique<messages::InvokeResponse_Error_StackFrame>();
    entry->Path = std::move(frame.path);
    entry->Line = static_cast<std::int32_t>(frame.line);
    entry->Label = std::move(frame.label);
    record->StackTrace.push_back(std::move(entry));
  }
  record->ShouldExit = true;
  return record;
}

}  // namespace fnrt::invocation
