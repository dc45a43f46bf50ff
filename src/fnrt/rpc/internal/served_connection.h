#pragma once

// The serving of one connection: what a serving thread does with it between
// taking it up and letting it go, and the states it goes through
// (connection_state.h), each change made under its state lock.
//
// The thread acts on each message as soon as it has arrived whole, as a
// reader waiting on the socket for every message would: a definition is
// stored or refused, a header read or the connection closed, an argument
// read and its call performed, or its error reply written. The replies of
// everything one read brought leave together, in one write, once the thread
// has nothing more to act on (or as the write buffer fills). An error reply
// is thus written before the replies of the calls read after it, and the
// replies of calls finished before a header that closes the connection are
// written before the close.
//
// A message, or a value that needs further messages (an interface value's
// type definitions), that has not arrived whole is waited for parked: the
// decoder never waits on the socket. A thread ends its turn after
// kTurnCalls calls or kTurnTime and parks the connection behind the others, however busy it
// is, when other connections may be waiting for a thread: none is idle and
// none can be made.
//
// A call that may run long takes a call slot (CallSlots) before its
// argument is read (a thread keeps it for its connection's next calls until
// it lets the connection go, or a call elsewhere waits for one); with none
// free, the connection waits in the slots'
// queue, holding no thread and not read further. A call found long is
// handed on: the connection goes back to the parking set, ready, for
// another thread to read on while the call runs; the call then writes its
// own reply and sends it at once, without ever waiting for the peer.
//
// Replies the socket does not take at once wait in the connection's queue;
// past kQueuedRepliesBound no further call is read until the peer has read
// enough of them.
//
// The connection is shared by its serving thread, by the calls still running
// on it, and, while nobody owns it (parked, awaiting a slot), by itself; it
// is freed when the last of them lets go.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fnrt/base/mutex.h"
#include "fnrt/rpc/call_headers.h"
#include "fnrt/rpc/internal/call_slots.h"
#include "fnrt/rpc/internal/connection_codec.h"
#include "fnrt/rpc/internal/connection_host.h"
#include "fnrt/rpc/internal/connection_state.h"
#include "fnrt/rpc/internal/long_call_watch.h"
#include "fnrt/rpc/log_sink.h"
#include "fnrt/rpc/service_registry.h"

namespace fnrt::rpc {

// Replies queued beyond what the socket holds, past which the connection's
// calls are no longer read until the peer reads.
inline constexpr std::size_t kQueuedRepliesBound = 64 * 1024;

// How long a serving thread waits for the next bytes of a connection that
// has used up what arrived, before it parks it: at least this; between
// messages, where the wait is a read with the socket's time limit, up to a
// few clock ticks more.
inline constexpr std::chrono::microseconds kLinger{1000};

// How much a thread serves on one connection before it parks it behind the
// others, when the connection never runs out of bytes and other
// connections may be waiting: kTurnCalls calls, or kTurnTime, whichever
// comes first (calls keep a turn worth its cost when the thread shares its
// CPU with many; time keeps it short when calls are slow).
inline constexpr unsigned kTurnCalls = 256;
inline constexpr std::chrono::microseconds kTurnTime{2000};

class ServedConnection final : public std::enable_shared_from_this<ServedConnection>, public SlotWaiter {
 public:
  ServedConnection(int fd, const ServiceRegistry& registry, LogSink& log, valuestream::TypeRegistry& types,
                   const valuestream::NameRegistry& names, ConnectionHost& host,
                   ConnectionCodec::EndHook on_end);
  ~ServedConnection();

  // Called once, when the serving has ended and the connection is closed.
  void OnEnd(std::function<void()> ended) { ended_ = std::move(ended); }

  // A new connection, parked before it is first armed.
  void Adopted() FN_EXCLUDES(mu_);
  // Takes up the parked connection behind an event, for `me`; null when it
  // is parked no more (an event that came late).
  static std::shared_ptr<ServedConnection> Take(ServedConnection* connection, CallCell& me);
  // Serves on `me`, which has taken it, until it is parked, ends, is
  // handed on or waits for a call slot. True when it was handed on: `me`
  // has finished a call whose connection another thread serves now.
  bool Serve(CallCell& me);
  // For the watcher: hands the connection of `thread`, in its long call
  // `call`, on; false when that call has ended meanwhile.
  bool HandOn(CallCell& thread, std::uint64_t call) FN_EXCLUDES(mu_);
  // Ends the connection if nobody owns it (at the end of serving).
  void EndUnowned() FN_EXCLUDES(mu_);
  void SlotGranted() override FN_EXCLUDES(mu_);

  int fd() { return codec_.connection().fd(); }
  // What its events in the parking set carry: set once by the host, before
  // the connection is first armed.
  void set_event_tag(std::uint64_t tag) { event_tag_ = tag; }
  std::uint64_t event_tag() const { return event_tag_; }

 private:
  class Call;
  enum class Outcome { kServed, kNotArrived, kAwaitingSlot, kHandedOn };

  // Resolves the call whose header has been read and performs it, or writes
  // its error reply.
  Outcome ServeCall(CallCell& me);
  // Takes a call slot, or queues for one; false when the connection must
  // wait for it (then it is no longer `me`'s).
  bool TakeSlot(CallCell& me) FN_EXCLUDES(mu_);
  // Gives back the slot `me` keeps between calls when a call waits for one.
  void ReleaseSlotIfWanted(CallCell& me);
  void StartCall(CallCell& me) FN_EXCLUDES(mu_);
  bool FinishCall(CallCell& me) FN_EXCLUDES(mu_);
  // Writes a call's reply: into the batch while the call's thread owns the
  // connection, else at once.
  void WriteReply(CallCell& me, const Request& header, std::string_view error,
                  const valuestream::TypeInfo& type, const void* body);
  // Waits up to about kLinger for the connection's next bytes, when the
  // threads allow it; true when some came (or the end, or an error), for
  // the loop to act on.
  bool LingerForMore();
  bool Linger();
  // Lets the connection go until it can be read (or written, while replies
  // wait), only written when `replies_wait`, or at once when `ready`;
  // false when it cannot be watched.
  bool Park(CallCell& me, bool replies_wait, bool ready) FN_EXCLUDES(mu_);
  // Arms the parked connection for what it waits for; at once when `ready`.
  bool ArmParked(bool ready) FN_REQUIRES(mu_);
  bool End(CallCell& me) FN_EXCLUDES(mu_);  // false, for Serve
  void Close();

  const ServiceRegistry& registry_;
  LogSink& log_;
  std::uint64_t event_tag_ = 0;
  ConnectionHost& host_;
  ConnectionCodec codec_;

  // The owner's alone.
  Request header_;  // the call being read, once header_read_
  bool header_read_ = false;
  static constexpr std::size_t kRememberedNameBytes = 64;
  std::string last_found_name_;  // the method found last, by its whole name (a short one only)
  ServiceRegistry::Found last_found_;
  std::function<void()> ended_;

  base::Mutex mu_;  // the state lock
  ConnectionLifecycle lifecycle_ FN_GUARDED_BY(mu_);
  std::shared_ptr<ServedConnection> self_ FN_GUARDED_BY(mu_);  // while nobody owns it
  // A slot given while it waited (or was about to): set under mu_, taken by
  // the call it is for.
  std::atomic<bool> slot_given_{false};
};

}  // namespace fnrt::rpc
