#pragma once

// The serving of one connection: calls are read one after another, resolved
// in a ServiceRegistry and performed, each reply written under the
// connection's send lock; the connection is closed as soon as a call header
// cannot be read.
//
// Threads. The reading of a connection is a job of the worker pool. The
// reader gathers bytes without waiting and acts on each message once it is
// buffered whole, as a reader waiting on the socket for every message would;
// when the next message is not whole and the socket is empty, it parks the
// connection in the runtime's readiness poller, with whatever part of a call
// it holds, and its worker returns to the pool: an idle connection, or one
// whose peer sends a byte at a time, holds no thread. A worker that has just
// replied first waits briefly for the next call. Only a message larger than
// what is gathered (kMaxGatheredCallBytes) is read by a worker waiting in the
// socket. The
// worker that has read a call performs it itself, writes its reply and reads
// on, so a call costs no wake-up of another thread. Should a call run long, the
// ReadingMonitor hands the reading on to another worker (an idle one, or a new
// one when none is idle) within about a millisecond, so calls of one
// connection run concurrently with each other and with the reading of later
// calls, and their number is not limited. Error replies (unknown names,
// arguments that cannot be decoded) are written by the reader itself, which
// then reads on. Replies that the socket does not take at once are queued on
// the connection and sent by the output poller, so a peer that does not read
// its replies holds no worker. Calls still running when the connection is
// closed finish, and their replies are dropped.

#include "fnrt/rpc/log_sink.h"
#include "fnrt/rpc/service_registry.h"
#include "fnrt/rpc/serving_runtime.h"

namespace fnrt::rpc {

// Serves the connected stream socket `fd` (taking ownership of it) with the
// workers, registries, monitor and poller of `runtime`, and returns once the
// connection has been closed. `registry`, `log` and `runtime` must outlive
// every call on the connection, which can outlive the serving itself.
void ServeConnection(int fd, const ServiceRegistry& registry, LogSink& log, ServingRuntime& runtime);

// Starts serving `fd` (taking ownership of it) on the runtime's pool and
// returns at once.
void ServeConnectionAsync(int fd, const ServiceRegistry& registry, LogSink& log, ServingRuntime& runtime);

}  // namespace fnrt::rpc
