#pragma once

// What the serving of connections shares, in one object: the value stream's
// type and name registries and the threads that serve connections, with the
// set where idle connections wait. The process builds one, once, and serves
// every connection with it, so that every connection's encoder takes its
// TypeIds from the one TypeRegistry, in the order the process first meets
// the types. A test builds its own, fresh as in a new process.
//
// Building it starts no thread: StandBy, or else the first connection,
// makes the first one.
// Destruction lets no parked connection be taken up again, waits for the
// threads to finish what they serve and the calls they perform, then closes
// the connections still parked.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "fnrt/valuestream/name_registry.h"
#include "fnrt/valuestream/type_registry.h"

namespace fnrt::rpc {

class ConnectionThreads;

class ServingRuntime {
 public:
  // Every new serving thread runs `thread_start` first, if one is given.
  using ThreadStart = void (*)();
  explicit ServingRuntime(ThreadStart thread_start = nullptr);
  ~ServingRuntime();
  ServingRuntime(const ServingRuntime&) = delete;
  ServingRuntime& operator=(const ServingRuntime&) = delete;

  // Called when a connection's codec has been destroyed, with the bytes its
  // peer had sent; the process uses it to give memory back to the system.
  // Set before the first connection is served.
  using ConnectionEnd = void (*)(std::uint64_t bytes_received);
  void OnConnectionEnd(ConnectionEnd hook) { connection_end_ = hook; }
  ConnectionEnd connection_end() const { return connection_end_; }
  // Called by an idle serving thread once connections have closed and
  // nothing has been served for a while; never on a call's path. Set before
  // the first connection is served.
  using Quiet = void (*)();
  void OnQuiet(Quiet hook);
  // Makes the first serving thread now, before any connection, so that the
  // first one is served by a thread already waiting.
  void StandBy();

  valuestream::TypeRegistry& types() { return types_; }
  valuestream::NameRegistry& names() { return names_; }
  ConnectionThreads& threads() { return *threads_; }

  // Counters, for tests and monitoring.
  std::size_t threads_started() const;  // over the runtime's whole life
  std::size_t parked() const;           // connections waiting without a thread
  std::size_t live_threads() const;
  std::size_t idle_threads() const;
  std::size_t connections() const;  // served and not yet ended
  std::size_t taken_over() const;   // connections taken over from a long call

 private:
  // Destroyed from the last up: the threads first, since they use the rest.
  valuestream::TypeRegistry types_;
  valuestream::NameRegistry names_;
  ConnectionEnd connection_end_ = nullptr;
  std::unique_ptr<ConnectionThreads> threads_;
};

}  // namespace fnrt::rpc
