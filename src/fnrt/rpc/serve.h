#pragma once

// The serving of one connection: calls are read as they arrive, resolved in
// a ServiceRegistry and performed, the replies of each read written together;
// the connection is closed as soon as a call header cannot be read. How the
// threads go about it is told in docs/architecture.md ("The road of one
// call").

#include "fnrt/rpc/log_sink.h"
#include "fnrt/rpc/service_registry.h"
#include "fnrt/rpc/serving_runtime.h"

namespace fnrt::rpc {

// Starts serving the connected stream socket `fd` (taking ownership of it)
// with the threads and registries of `runtime`, and returns at once.
// `registry`, `log` and `runtime` must outlive every call on the connection.
void ServeConnectionAsync(int fd, const ServiceRegistry& registry, LogSink& log, ServingRuntime& runtime);

// The same, returning once the connection has been closed (calls still
// running on it may outlive it).
void ServeConnection(int fd, const ServiceRegistry& registry, LogSink& log, ServingRuntime& runtime);

}  // namespace fnrt::rpc
