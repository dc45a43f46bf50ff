/*
 * Wraps a connected socket in a shared connection object and hands it to the runtime's threads,
 * either returning at once or blocking until the connection's end hook runs.
 */
#include "fnrt/rpc/serve.h"

#include <condition_variable>
#include <memory>

#include "fnrt/rpc/internal/connection_threads.h"
#include "fnrt/rpc/internal/served_connection.h"

namespace fnrt::rpc {
namespace {

std::shared_ptr<ServedConnection> MakeConnection(int fd, const ServiceRegistry& registry, LogSink& log,
                                                 ServingRuntime& runtime) {
  return std::make_shared<ServedConnection>(fd, registry, log, runtime.types(), runtime.names(),
                                            runtime.threads(), runtime.connection_end());
}

}  // namespace

void ServeConnectionAsync(int fd, const ServiceRegistry& registry, LogSink& log, ServingRuntime& runtime) {
  (void)runtime.threads().Adopt(MakeConnection(fd, registry, log, runtime));
}

void ServeConnection(int fd, const ServiceRegistry& registry, LogSink& log, ServingRuntime& runtime) {
  struct Ended {
    base::Mutex mu;
    std::condition_variable cv;
    bool ended FN_GUARDED_BY(mu) = false;
  };
  auto ended = std::make_shared<Ended>();
  std::shared_ptr<ServedConnection> connection = MakeConnection(fd, registry, log, runtime);
  // Set before Adopt, as a serving thread may end the connection before Adopt returns. The hook
  // holds its own share of the state it signals.
  connection->OnEnd([ended] {
    base::MutexLock lock(ended->mu);
    ended->ended = true;
    ended->cv.notify_all();
  });
  (void)runtime.threads().Adopt(connection);
  // Drops this caller's share, so that the wait below does not itself keep the connection alive.
  connection.reset();
  base::UniqueLock lock(ended->mu);
  // If the connection has already ended, the flag is set and the wait returns at once.
  lock.Wait(ended->cv, [&] {
    ended->mu.AssertHeld();
    return ended->ended;
  });
}

}  // namespace fnrt::rpc
