#pragma once

// The two halves of CatchFaults that need not be in its template. Public
// only because the template in fault_catcher.h names them: not for direct use.

#include "fnrt/fault/fault_report.h"

namespace fnrt::fault::fault_internal {

// Arms the catcher of the calling thread for the lifetime of the object, and
// gives the thread its alternate signal stack if it has none.
class ArmedScope {
 public:
  ArmedScope();
  ~ArmedScope();
  ArmedScope(const ArmedScope&) = delete;
  ArmedScope& operator=(const ArmedScope&) = delete;
};

// Call only from a catch block: the report of the exception being handled.
// Its first frame is the caller's.
FaultReport ReportCurrentFault();

}  // namespace fnrt::fault::fault_internal
