#pragma once

// The serving of one connection: what a serving thread does with it between
// taking it up and letting it go.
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
// Replies the socket does not take at once wait in the connection's queue;
// past kQueuedRepliesBound no further call is read until the peer has read
// enough of them. A call that was taken over by another thread writes its
// own reply, and sends it at once.
//
// The connection is shared by its serving thread, by the calls still running
// on it, and, while it is parked, by itself; it is freed when the last of
// them lets go.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fnrt/rpc/call_headers.h"
#include "fnrt/rpc/internal/connection_codec.h"
#include "fnrt/rpc/internal/connection_threads.h"
#include "fnrt/rpc/log_sink.h"
#include "fnrt/rpc/service_registry.h"

namespace fnrt::rpc {

// Replies queued beyond what the socket holds, past which the connection's
// calls are no longer read until the peer reads.
inline constexpr std::size_t kQueuedRepliesBound = 64 * 1024;

// How long a serving thread waits for the next bytes of a connection that
// has used up what arrived, before it parks it.
inline constexpr std::chrono::microseconds kLinger{1000};

class ServedConnection : public std::enable_shared_from_this<ServedConnection> {
 public:
  ServedConnection(int fd, const ServiceRegistry& registry, LogSink& log, valuestream::TypeRegistry& types,
                   const valuestream::NameRegistry& names, ConnectionThreads& threads,
                   ConnectionCodec::EndHook on_end);
  ~ServedConnection();

  // Called once, when the serving has ended and the connection is closed.
  void OnEnd(std::function<void()> ended) { ended_ = std::move(ended); }

  // For the threads. Serves on `me`, which owns the connection, until it is
  // parked (Arm'ed again), ends, or is handed on while a call runs long.
  void Serve(ServingThread& me);
  // Takes up the parked connection behind an event: the thread's from now.
  static std::shared_ptr<ServedConnection> Unpark(void* event, ServingThread& me);
  // Takes the connection over from `from`, whose call of kInCall state `seen`
  // runs long; false when that call has ended meanwhile.
  bool TakeOver(ServingThread& from, std::uint64_t seen, ServingThread& to);
  // Marks a new connection parked, before it is first armed.
  void MarkParked();
  // Lets go of a connection that stays parked for good (closing it).
  void DropParked();

  int fd() { return codec_.connection().fd(); }

 private:
  friend class ConnectionThreads;
  class Call;

  // Resolves the call whose header has been read and performs it, or writes
  // its error reply; false when the connection went to another thread while
  // the call ran.
  bool ServeCall(ServingThread& me);
  // Writes a call's reply: into the batch while the call's thread owns the
  // connection, else at once.
  void WriteReply(ServingThread& me, const Request& header, std::string_view error,
                  const valuestream::TypeInfo& type, const void* body);
  // Lets the connection go until it can be read (or written, while replies
  // wait), or, when `replies_wait` (too many do), only written; true when
  // parked.
  bool Park(ServingThread& me, bool replies_wait);
  void End();

  const ServiceRegistry& registry_;
  LogSink& log_;
  ConnectionThreads& threads_;
  ConnectionCodec codec_;
  Request header_;  // the call being read, once header_read_
  bool header_read_ = false;
  // The method found last, by its whole name (a short one only).
  static constexpr std::size_t kRememberedNameBytes = 64;
  std::string last_found_name_;
  ServiceRegistry::Found last_found_;
  std::function<void()> ended_;

  // Under the codec's send lock.
  ServingThread* owner_ = nullptr;            // null while parked
  std::shared_ptr<ServedConnection> parked_;  // itself, while parked

  // The threads' list of connections, under their lock.
  ServedConnection* prev_ = nullptr;
  ServedConnection* next_ = nullptr;
};

}  // namespace fnrt::rpc
