#pragma once

// What the serving of connections shares, in one object: the value stream's
// type and name registries, the worker pool, the reading monitor, the
// readiness poller where idle connections wait, and the output poller. The
// process builds one, once, and serves every connection with it, so that
// every connection's encoder takes its TypeIds from the one TypeRegistry, in
// the order the process first meets the types. A test builds its own, fresh
// as in a new process.
//
// Building it starts no thread. Start starts the reading monitor's and the
// two pollers'; the pool makes its workers as jobs are submitted.
// Destruction first stops the readiness poller, so that no parked connection
// is taken up again, then waits for every job of the pool to finish (a
// connection being read keeps it waiting), then lets the parked connections
// go, closing them, and only then the other parts, since the jobs use them.

#include <cstdint>

#include "fnrt/base/error.h"
#include "fnrt/rpc/io/output_poller.h"
#include "fnrt/rpc/threads/readiness_poller.h"
#include "fnrt/rpc/threads/reading_monitor.h"
#include "fnrt/rpc/threads/worker_pool.h"
#include "fnrt/valuestream/name_registry.h"
#include "fnrt/valuestream/type_registry.h"

namespace fnrt::rpc {

class ServingRuntime {
 public:
  // Every new worker of the pool runs `worker_start` first, if one is given.
  explicit ServingRuntime(WorkerPool::ThreadStart worker_start = nullptr) : pool_(worker_start) {}
  ~ServingRuntime() { parking_.Stop(); }
  ServingRuntime(const ServingRuntime&) = delete;
  ServingRuntime& operator=(const ServingRuntime&) = delete;

  // Starts the reading monitor's thread and the two pollers'; once, before
  // the first connection is served. Returns a poller's failure when one
  // cannot run (the output poller's first): replies the socket does not take
  // at once are then sent by their senders, who wait for the socket; idle
  // connections then hold their readers, who wait in the socket. Throws
  // std::system_error when the monitor's thread cannot be made.
  base::Error Start() {
    monitor_.Start();
    base::Error parking = parking_.Start(pool_);
    if (base::Error output = poller_.Start()) return output;
    return parking;
  }

  // Called when a connection's codec has been destroyed, with the bytes its
  // peer had sent; the process uses it to give memory back to the system.
  // Set before the first connection is served.
  using ConnectionEnd = void (*)(std::uint64_t bytes_received);
  void OnConnectionEnd(ConnectionEnd hook) { connection_end_ = hook; }
  ConnectionEnd connection_end() const { return connection_end_; }

  valuestream::TypeRegistry& types() { return types_; }
  valuestream::NameRegistry& names() { return names_; }
  WorkerPool& pool() { return pool_; }
  ReadingMonitor& monitor() { return monitor_; }
  ReadinessPoller& parking() { return parking_; }
  OutputPoller& poller() { return poller_; }

 private:
  // Destroyed from the last up: the pool first, once its jobs are done.
  valuestream::TypeRegistry types_;
  valuestream::NameRegistry names_;
  OutputPoller poller_;
  ReadingMonitor monitor_;
  ReadinessPoller parking_;  // submits to the pool, stopped before it goes
  WorkerPool pool_;
  ConnectionEnd connection_end_ = nullptr;
};

}  // namespace fnrt::rpc
