#pragma once

// The take-over protocol's looks: which calls have run long.
//
// Every serving thread has a CallCell saying whether it performs a call and
// which one (a count of the calls it started). The watcher looks at the
// cells once a period; a cell in the same call at two looks in a row holds
// a call that has run for between one and two periods, and its connection
// is handed on: another thread reads it on while the call runs.
//
// Nothing here sleeps or reads a clock: the watcher's thread calls Look
// once a period, and a test calls it whenever it likes.

#include <atomic>
#include <cstdint>
#include <span>

namespace fnrt::rpc {

class CallCell {
 public:
  // A call begins: the watcher may find it long from now on.
  void Started() {
    const std::uint64_t number = (state_.load(std::memory_order_relaxed) >> 2) + 1;
    // Sequentially consistent with a watcher that stops looking: either it
    // sees this call in its last look, or this sees it gone.
    state_.store((number << 2) | kInCall, std::memory_order_seq_cst);
  }
  // The call's connection went to another thread (the watcher, under the
  // connection's state lock): its reply is written late, and sent at once.
  void MarkHandedOn() {
    state_.store((state_.load(std::memory_order_relaxed) & ~kPhase) | kHandedOn, std::memory_order_release);
  }
  // The call ended.
  void Finished() {
    state_.store(state_.load(std::memory_order_relaxed) & ~kPhase, std::memory_order_release);
  }

  bool handed_on() const { return (state_.load(std::memory_order_acquire) & kPhase) == kHandedOn; }
  // How many calls the thread has started.
  std::uint64_t started() const { return state_.load(std::memory_order_relaxed) >> 2; }

  // The thread's own: whether it holds a call slot, kept from one call to
  // the next while it serves one connection, so that calls in turn take and
  // give back none.
  bool holds_slot = false;
  // The thread's own: a turn on its connection ran out, other connections
  // waiting (ConnectionHost::ShouldYield).
  bool turn_ran_out = false;
  // The call in progress and not handed on, 0 when none: a number that
  // differs for every call a thread makes.
  std::uint64_t current() const {
    const std::uint64_t state = state_.load(std::memory_order_seq_cst);
    return (state & kPhase) == kInCall ? state : 0;
  }

 private:
  friend class LongCallWatch;
  static constexpr std::uint64_t kInCall = 1;
  static constexpr std::uint64_t kHandedOn = 2;
  static constexpr std::uint64_t kPhase = 3;

  std::atomic<std::uint64_t> state_{0};  // calls started << 2 | phase
  // The watcher's alone: current() at the previous look, and the call last
  // handed on (or tried: it may have ended meanwhile).
  std::uint64_t seen_ = 0;
  std::uint64_t tried_ = 0;
  std::uint64_t started_seen_ = 0;  // started() at the previous look
  int looks_ = 0;                   // looks that have seen it in call seen_
};

class LongCallWatch {
 public:
  // Looks without a call in flight, and without a call started since the
  // look before, after which the watcher stops: calls in turn that end
  // between looks keep it (one wait a period), rather than end it and make
  // it anew again and again.
  static constexpr int kQuietLooks = 20;

  struct Look {
    int in_call = 0;     // cells in a call
    bool quiet = false;  // kQuietLooks looks in a row found none: stop watching
  };
  // One look at `cells`: `hand_on(cell, call, looks)` is called for each
  // cell still in the call it was in at the previous look, `looks` the
  // number of looks that have seen it in that call (2 and up). It returns
  // whether it tried to hand the call on (which may fail: the call ended
  // meanwhile); one that did not is offered again at the next look. A cell
  // met for the first time counts as unseen.
  template <class HandOn>
  Look LookAt(std::span<CallCell* const> cells, HandOn&& hand_on) {
    Look look;
    bool started = false;
    for (CallCell* cell : cells) {
      const std::uint64_t begun = cell->started();
      started = started || begun != cell->started_seen_;
      cell->started_seen_ = begun;
      const std::uint64_t call = cell->current();
      if (call != 0) {
        ++look.in_call;
        if (call == cell->seen_) {
          ++cell->looks_;
          if (call != cell->tried_ && hand_on(*cell, call, cell->looks_))
            cell->tried_ = call;  // one try a call
        } else {
          cell->looks_ = 1;
        }
      }
      cell->seen_ = call;
    }
    quiet_looks_ = look.in_call > 0 || started ? 0 : quiet_looks_ + 1;
    look.quiet = quiet_looks_ >= kQuietLooks;
    if (look.quiet) quiet_looks_ = 0;
    return look;
  }

 private:
  int quiet_looks_ = 0;
};

}  // namespace fnrt::rpc
