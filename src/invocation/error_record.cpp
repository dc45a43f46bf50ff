/*
 * Copies an error's message and type name into a new record owned by the caller; the other members
 * keep their defaults.
 */
#include "invocation/error_record.h"

namespace invocation {

std::unique_ptr<messages::InvokeResponse_Error> ErrorRecordFor(const Error& error) {
  auto record = std::make_unique<messages::InvokeResponse_Error>();
  record->Message = error.message();
  record->Type = error.type_name();
  return record;
}

}  // namespace invocation
