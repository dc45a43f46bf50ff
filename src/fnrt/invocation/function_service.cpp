#include "fnrt/invocation/function_service.h"

#include <optional>
#include <utility>

#include "fnrt/fault/fault_catcher.h"
#include "fnrt/invocation/client_context.h"
#include "fnrt/invocation/current_call.h"
#include "fnrt/invocation/deadline.h"
#include "fnrt/invocation/error_record.h"
#include "fnrt/invocation/fault_log.h"
#include "fnrt/invocation/invocation_context.h"

namespace fnrt::invocation {

namespace {
std::string_view AsText(const messages::Bytes &bytes) {
  return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}
}  // namespace

Error Function::Invoke(const messages::InvokeRequest &request, messages::InvokeResponse &response) const {
  return InvokeWith(request, response, false);
}

Error Function::InvokeCancelled(const messages::InvokeRequest &request,
                                messages::InvokeResponse &response) const {
  return InvokeWith(request, response, true);
}

Error Function::InvokeWith(const messages::InvokeRequest &request, messages::InvokeResponse &response,
                           bool cancelled) const {
  bool answered = false;
  std::optional<fault::FaultReport> fault_report = fault::CatchFaults([&] {
    Answer(request, response, cancelled);
    answered = true;
  });
  if (!answered) {
    // The invocation stopped part way: whatever it had written is dropped and
    // the fault's record, if it has one, is the answer.
    response.Payload.clear();
    if (fault_report && FaultLogOn()) LogFault(request.RequestId, *fault_report);
    response.Error = fault_report ? FaultRecordFor(std::move(*fault_report)) : nullptr;
  }
  return Error();
}

void Function::Answer(const messages::InvokeRequest &request, messages::InvokeResponse &response,
                      bool cancelled) const {
  // The context ends with this scope, so it is cancelled on every way out,
  // a fault's unwinding included, before the fault is caught.
  InvocationContext context(DeadlineFrom(request.Deadline));
  context.SetEnvironment(environment_);
  if (cancelled) context.Cancel();
  context.SetRequestId(request.RequestId);
  context.SetInvokedFunctionArn(request.InvokedFunctionArn);
  if (!request.ClientContext.empty()) {
    // A handler that is not given the context cannot tell its client context
    // from an empty one: the text is only checked, which gives the same
    // answer and holds nothing.
    const std::string_view client_context = AsText(request.ClientContext);
    Error error = handler_.takes_context() ? ReadClientContext(client_context, context.MutableClientContext())
                                           : CheckClientContext(client_context);
    if (error) {
      response.Error = ErrorRecordFor(error);
      return;
    }
  }
  context.SetTraceId(request.XAmznTraceId);
  // The handler log names the call from whatever code of the handler's
  // thread writes to it.
  const CurrentCallScope current_call(context.request_id());
  if (Error error = handler_(context, request.Payload, response.Payload)) {
    response.Payload.clear();
    response.Error = ErrorRecordFor(error);
  }
}

Error Function::Ping(const messages::PingRequest &, messages::PingResponse &) const { return Error(); }

}  // namespace fnrt::invocation
