#pragma once

#include <functional>

#include "fnrt/base/error.h"
#include "fnrt/server/accept_loop.h"
#include "fnrt/server/process_log.h"

namespace fnrt::server {

// The environment variable that names the port to listen on.
inline constexpr const char* kServerPortVariable = "_LAMBDA_SERVER_PORT";

// Wraps the handler into the invocation service and registers it; null on
// success.
using ServiceRegistration = std::function<base::Error()>;

// The start operation, in this order: reads the port variable (unset reads as
// empty), opens the listener on "localhost:<value>" with `backlog`,
// runs `register_service`, then accepts connections for the rest of the
// process's life, handing each to `serve`. A shortage of descriptors or
// memory while accepting is logged at the start of each episode,
// "rpc.Serve: accept:" directly followed by the failure's text, and waited
// out (see AcceptConnections). The listener already queues
// connections while the service is registered; none is accepted before.
// Never returns; each failure is a fatal exit through `log` (exit status 1):
// - the listener cannot be opened: its failure text;
// - registration refused: "failed to register handler function";
// - accepting failed otherwise: "rpc.Serve: accept:" directly followed by the
//   failure's text, then "accept should not have returned".
[[noreturn]] void RunStartOperation(ProcessLog& log, int backlog, const ServiceRegistration& register_service,
                                    const ConnectionServer& serve);

}  // namespace fnrt::server
