#pragma once

// Where the connections that have nothing to read wait, without a thread: one
// epoll set and one thread for the whole process. A reader that finds its
// socket empty parks the connection here and returns its worker to the pool;
// once bytes arrive (or the peer hangs up) the poller's thread submits the
// reader to the pool, which runs it on an idle worker or a new one. Threads
// therefore follow the calls in progress, not the connections that are open.
//
// A connection is watched for one readiness at a time (EPOLLONESHOT): it is
// handed to the pool once per park, so one worker at most reads it. While
// parked, the poller holds the reader alive through the connection's
// ParkingSpot; nothing is allocated per park. The poller uses no descriptor
// per connection beyond the connection's own socket.
//
// Not running (before Start, or when it cannot start), it parks nothing and
// readers wait in the socket themselves. Once stopped, it takes the readers
// parked later but never submits them; destruction lets every parked reader
// go, which closes its connection.

#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

#include "fnrt/base/error.h"
#include "fnrt/rpc/io/wakeable_epoll.h"
#include "fnrt/rpc/threads/worker_pool.h"

namespace fnrt::rpc {

// The place of one connection in the poller, owned by the connection's
// reader; used by one park at a time.
class ParkingSpot {
 private:
  friend class ReadinessPoller;
  std::shared_ptr<PoolJob> job_;  // set only while parked
  ParkingSpot* prev_ = nullptr;
  ParkingSpot* next_ = nullptr;
};

class ReadinessPoller {
 public:
  ReadinessPoller() = default;  // not running: see Start
  ~ReadinessPoller();           // stops, then lets go of every parked reader
  ReadinessPoller(const ReadinessPoller&) = delete;
  ReadinessPoller& operator=(const ReadinessPoller&) = delete;

  // Makes the epoll set and starts the thread, which submits the readers
  // that bytes arrive for to `pool`; `pool` must outlive the thread (see
  // Stop). Null once running, also on later calls. The failure of a system
  // call when it cannot run.
  base::Error Start(WorkerPool& pool);
  // Stops the thread; nothing is submitted to the pool after this returns.
  void Stop();

  // Parks `job` at `spot` until `fd` has bytes to read or is hung up, then
  // submits it to the pool, once. False when the poller does not run or
  // cannot watch `fd`: the caller keeps the job and reads itself. After
  // true, the caller must not touch the job's state again: another worker
  // may already be running it.
  bool Park(int fd, ParkingSpot& spot, std::shared_ptr<PoolJob> job);

  // Connections parked now; for tests and monitoring.
  std::size_t parked() const;

 private:
  void Run();
  void Link(ParkingSpot& spot);    // needs mu_
  void Unlink(ParkingSpot& spot);  // needs mu_

  WorkerPool* pool_ = nullptr;  // set by Start
  mutable std::mutex mu_;
  WakeableEpoll epoll_;  // woken to stop the thread
  bool stopped_ = false;
  std::thread thread_;
  ParkingSpot* parked_ = nullptr;  // a list through prev_/next_
  std::size_t parked_count_ = 0;
};

}  // namespace fnrt::rpc
