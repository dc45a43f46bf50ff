#pragma once

// The states a served connection goes through, who owns it in each, and the
// one place where it moves from one to the next.
//
//   state           owner                       how it leaves
//   kParked         the parking set             Take (bytes, room to send, or made ready)
//   kParkedToSend   the parking set             Take (room to send)
//   kServed         one serving thread          StartCall, Park, AwaitSlot, End
//   kInCall         that thread, in a call      FinishCall (kept), HandOn (by the watcher)
//   kAwaitingSlot   the call slots' queue       Resume (a slot came)
//   kEnded          nobody                      (freed when the last holder lets go)
//
// A thread that owns the connection is the only one that reads it; replies
// are written by whoever holds the send lock, owner or not. Every method
// here must be called under the connection's state lock; a transition from
// a state it does not start from is refused (false), never made.

#include <cstdint>

namespace fnrt::rpc {

enum class ConnectionState : std::uint8_t {
  kParked,
  kParkedToSend,
  kServed,
  kInCall,
  kAwaitingSlot,
  kEnded,
};

class ConnectionLifecycle {
 public:
  ConnectionState state() const { return state_; }
  // The thread that owns the connection in kServed and kInCall, else null.
  const void* owner() const { return owner_; }
  bool owned_by(const void* thread) const {
    return owner_ == thread && (state_ == ConnectionState::kServed || state_ == ConnectionState::kInCall);
  }

  // kParked, kParkedToSend -> kServed by `thread`.
  bool Take(const void* thread) {
    if (state_ != ConnectionState::kParked && state_ != ConnectionState::kParkedToSend) return false;
    return Move(ConnectionState::kServed, thread);
  }
  // kServed -> kInCall, the same thread.
  bool StartCall(const void* thread) { return From(ConnectionState::kServed, thread) && Move(ConnectionState::kInCall, thread); }
  // kInCall -> kServed: false when the watcher handed the connection on.
  bool FinishCall(const void* thread) { return From(ConnectionState::kInCall, thread) && Move(ConnectionState::kServed, thread); }
  // kInCall -> kParked, by the watcher, for `thread` in its call.
  bool HandOn(const void* thread) { return From(ConnectionState::kInCall, thread) && Move(ConnectionState::kParked, nullptr); }
  // kServed -> kParked or kParkedToSend.
  bool Park(const void* thread, bool to_send) {
    return From(ConnectionState::kServed, thread) &&
           Move(to_send ? ConnectionState::kParkedToSend : ConnectionState::kParked, nullptr);
  }
  // kServed -> kAwaitingSlot.
  bool AwaitSlot(const void* thread) { return From(ConnectionState::kServed, thread) && Move(ConnectionState::kAwaitingSlot, nullptr); }
  // kAwaitingSlot -> kParked, made ready at once.
  bool Resume() { return state_ == ConnectionState::kAwaitingSlot && Move(ConnectionState::kParked, nullptr); }
  // kServed -> kEnded by its thread.
  bool End(const void* thread) { return From(ConnectionState::kServed, thread) && Move(ConnectionState::kEnded, nullptr); }
  // kParked, kParkedToSend, kAwaitingSlot -> kEnded: at the end of serving.
  bool EndUnowned() {
    if (state_ != ConnectionState::kParked && state_ != ConnectionState::kParkedToSend &&
        state_ != ConnectionState::kAwaitingSlot) {
      return false;
    }
    return Move(ConnectionState::kEnded, nullptr);
  }

 private:
  bool From(ConnectionState state, const void* thread) const { return state_ == state && owner_ == thread; }
  bool Move(ConnectionState state, const void* owner) {
    state_ = state;
    owner_ = owner;
    return true;
  }

  ConnectionState state_ = ConnectionState::kParked;  // new connections start parked
  const void* owner_ = nullptr;
};

}  // namespace fnrt::rpc
