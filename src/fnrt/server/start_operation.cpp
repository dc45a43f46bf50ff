#include "fnrt/server/start_operation.h"

#include <cstdlib>
#include <string>

#include "fnrt/server/listener.h"

namespace fnrt::server {

void RunStartOperation(ProcessLog& log, int backlog, const ServiceRegistration& register_service,
                       const ConnectionServer& serve) {
  const char* port = std::getenv(kServerPortVariable);
  const std::string address = std::string("localhost:") + (port != nullptr ? port : "");

  OpenedListener opened = OpenListener(address, backlog);
  if (opened.error) log.FatalLine(opened.error.message());

  if (register_service()) log.FatalLine("failed to register handler function");

  // A shortage of descriptors or memory is logged once per episode, with the
  // line that would otherwise come before the fatal one, and waited out.
  const base::Error accept_failure = AcceptConnections(
      opened.listener, serve,
      [&log](const base::Error& shortage) { log.WriteLine(Joined("rpc.Serve: accept:", shortage)); });
  log.WriteLine(Joined("rpc.Serve: accept:", accept_failure));
  log.FatalLine("accept should not have returned");
}

}  // namespace fnrt::server
