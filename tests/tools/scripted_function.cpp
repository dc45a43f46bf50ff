// A test-only function whose Invoke does what its payload names, for the
// tests of fninvoke serve:
//   "hang"      never replies
//   "die"       kills its own process while the call is open
//   "no value"  replies with neither payload nor error, as a fault without
//               a value does
//   "error"     replies with an error record whose Type holds CR and LF, and
//               a stack trace of two frames
//   anything else: {"request_id":..., "trace_id":..., "client_context":...,
//               "payload_bytes":N, "pid":P}, so that a caller can tell its
//               own reply, and which process gave it
// It is served by the runtime's own call framing and listener.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "fnrt/invocation/messages.h"
#include "fnrt/json/writer.h"
#include "fnrt/rpc/serve.h"
#include "fnrt/rpc/service_registry.h"
#include "fnrt/server/process_runtime.h"
#include "fnrt/server/start_operation.h"

namespace {

struct Scripted {
  fnrt::base::Error Invoke(const fnrt::messages::InvokeRequest& request,
                           fnrt::messages::InvokeResponse& response) const {
    const std::string_view payload(reinterpret_cast<const char*>(request.Payload.data()),
                                   request.Payload.size());
    if (payload == "\"hang\"") {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));  // the hang it was asked for
    }
    if (payload == "\"die\"") ::kill(::getpid(), SIGKILL);
    if (payload == "\"no value\"") return fnrt::base::Error();
    if (payload == "\"error\"") {
      response.Error = std::make_unique<fnrt::messages::InvokeResponse_Error>();
      response.Error->Message = "it went \"wrong\"";
      response.Error->Type = "Bad\r\nInjected: yes";
      for (int line : {12, 34}) {
        auto frame = std::make_unique<fnrt::messages::InvokeResponse_Error_StackFrame>();
        frame->Path = "app/main.cpp";
        frame->Line = line;
        frame->Label = "Handler";
        response.Error->StackTrace.push_back(std::move(frame));
      }
      response.Error->ShouldExit = true;
      return fnrt::base::Error();
    }
    std::string json = "{\"request_id\":";
    (void)fnrt::json::AppendJsonString(request.RequestId, json);
    json += ",\"trace_id\":";
    (void)fnrt::json::AppendJsonString(request.XAmznTraceId, json);
    json += ",\"client_context\":";
    (void)fnrt::json::AppendJsonString(
        std::string_view(reinterpret_cast<const char*>(request.ClientContext.data()),
                         request.ClientContext.size()),
        json);
    json += ",\"payload_bytes\":" + std::to_string(request.Payload.size());
    json += ",\"pid\":" + std::to_string(::getpid()) + "}";
    response.Payload.assign(json.begin(), json.end());
    return fnrt::base::Error();
  }

  fnrt::base::Error Ping(const fnrt::messages::PingRequest&, fnrt::messages::PingResponse&) const {
    return fnrt::base::Error();
  }
};

FN_RECORD_DESCRIPTION(Scripted, "Function", "main")

}  // namespace

int main() {
  fnrt::server::ProcessRuntime runtime;
  static Scripted service;
  fnrt::server::RunStartOperation(
      runtime.log(), runtime.listen_backlog(),
      [&] {
        return runtime.services().Register(
            service,
            {fnrt::rpc::Method("Invoke", &Scripted::Invoke), fnrt::rpc::Method("Ping", &Scripted::Ping)},
            runtime.log());
      },
      [&](int fd) {
        fnrt::rpc::ServeConnectionAsync(fd, runtime.services(), runtime.log(), runtime.serving());
      });
}
