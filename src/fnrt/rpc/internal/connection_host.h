#pragma once

// What a served connection asks of the threads that serve it: to be parked
// and made ready, to be forgotten when it ends, a call slot, and a watch on
// its calls. The connection knows the threads only through this.

#include <cstdint>

#include "fnrt/rpc/internal/call_slots.h"
#include "fnrt/rpc/internal/long_call_watch.h"

namespace fnrt::rpc {

class ServedConnection;

class ConnectionHost {
 public:
  // Parks `connection` until one of `events` (epoll's), for one taker;
  // false when the set cannot watch it.
  virtual bool Arm(ServedConnection& connection, std::uint32_t events) = 0;
  // The connection was made ready for any thread (handed on, or given a
  // slot): one should stand by to take it.
  virtual void NeedThread() = 0;
  // The connection has ended: it is watched and listed no more.
  virtual void Forget(ServedConnection& connection, int fd) = 0;
  // A call that may run long starts on the thread of `cell`.
  virtual void CallStarted(CallCell& cell) = 0;
  virtual CallSlots& slots() = 0;
  // Whether a serving thread may wait briefly for its connection's next
  // bytes: another thread stands by for the parked ones meanwhile. While it
  // waits it does not count as working; every true is followed by
  // LingerEnded once the wait is over.
  virtual bool StartLinger() = 0;
  virtual void LingerEnded() = 0;
  // Whether a thread whose turn on a busy connection has run out should let
  // it go: no thread is idle, and none can be made, so connections that are
  // ready may be waiting for this one.
  // The answer is noted in `cell`, the asking thread's (turn_ran_out).
  virtual bool ShouldYield(CallCell& cell) = 0;
  virtual bool stopping() const = 0;
  // A connection was parked (+1) or taken up again (-1); one closed.
  virtual void NoteParked(int change) = 0;
  virtual void NoteClosed() = 0;

 protected:
  ~ConnectionHost() = default;
};

}  // namespace fnrt::rpc
