/*
 * Checks the connection state machine by driving a ConnectionLifecycle through its transitions and
 * comparing both the returned bool and the state it is left in. One helper brings a fresh
 * lifecycle to a wanted state, and a table then tries each transition from each state. The other
 * tests cover ownership: who may move a connection, and what a thread learns after its call was
 * handed on. No threads run here; owners are plain addresses passed in by the tests.
 */
#include "fnrt/rpc/internal/connection_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace fnrt::rpc {
namespace {

using State = ConnectionState;

const int kThread = 1;
const int kOther = 2;
// Only the addresses serve as owner tokens, and two separate objects have different ones; the
// values 1 and 2 are not read.
const void* const me = &kThread;
const void* const other = &kOther;

// A lifecycle brought to `state`, owned by `me` where the state has an owner.
ConnectionLifecycle In(State state) {
  // A new lifecycle is parked and has no owner, so kParked needs no step. The other states begin
  // with Take, since the steps after it are accepted only from the owner.
  ConnectionLifecycle lifecycle;
  switch (state) {
    case State::kParked:
      break;
    case State::kParkedToSend:
      lifecycle.Take(me);
      lifecycle.Park(me, /*to_send=*/true);
      break;
    case State::kServed:
      lifecycle.Take(me);
      break;
    case State::kInCall:
      lifecycle.Take(me);
      lifecycle.StartCall(me);
      break;
    case State::kAwaitingSlot:
      lifecycle.Take(me);
      lifecycle.AwaitSlot(me);
      break;
    case State::kEnded:
      lifecycle.Take(me);
      lifecycle.End(me);
      break;
  }
  EXPECT_EQ(lifecycle.state(), state);
  return lifecycle;
}

// A refused attempt must return false and leave the state alone, so `to` applies only to the
// states in `from`.
struct Transition {
  std::string name;
  std::function<bool(ConnectionLifecycle&)> make;
  std::vector<State> from;  // the states it is made from, by `me`
  State to;
};

// A state left out here would never be tried, and its refusals would go unnoticed.
const State kAll[] = {State::kParked,       State::kParkedToSend, State::kServed,
                      State::kInCall,       State::kAwaitingSlot, State::kEnded};

// Ten transitions from six states make 60 attempts, 13 of them allowed. Park has two rows because
// its flag chooses the state it leads to.
TEST(ConnectionLifecycle, EachTransitionIsMadeFromItsStatesOnlyAndRefusedElsewhere) {
  const std::vector<Transition> transitions = {
      {"Take", [](auto& l) { return l.Take(me); }, {State::kParked, State::kParkedToSend}, State::kServed},
      {"StartCall", [](auto& l) { return l.StartCall(me); }, {State::kServed}, State::kInCall},
      {"FinishCall", [](auto& l) { return l.FinishCall(me); }, {State::kInCall}, State::kServed},
      {"HandOn", [](auto& l) { return l.HandOn(me); }, {State::kInCall}, State::kParked},
      {"Park", [](auto& l) { return l.Park(me, false); }, {State::kServed}, State::kParked},
      {"ParkToSend", [](auto& l) { return l.Park(me, true); }, {State::kServed}, State::kParkedToSend},
      {"AwaitSlot", [](auto& l) { return l.AwaitSlot(me); }, {State::kServed}, State::kAwaitingSlot},
      {"Resume", [](auto& l) { return l.Resume(); }, {State::kAwaitingSlot}, State::kParked},
      {"End", [](auto& l) { return l.End(me); }, {State::kServed}, State::kEnded},
      {"EndUnowned", [](auto& l) { return l.EndUnowned(); },
       {State::kParked, State::kParkedToSend, State::kAwaitingSlot}, State::kEnded},
  };
  for (const Transition& t : transitions) {
    for (State state : kAll) {
      // Built anew for each attempt, because an allowed transition changes the state.
      ConnectionLifecycle lifecycle = In(state);
      const bool allowed = std::find(t.from.begin(), t.from.end(), state) != t.from.end();
      EXPECT_EQ(t.make(lifecycle), allowed) << t.name << " from state " << static_cast<int>(state);
      EXPECT_EQ(lifecycle.state(), allowed ? t.to : state) << t.name << " from state " << static_cast<int>(state);
    }
  }
}

// Two states are needed to show that the owner is what counts: StartCall, Park, AwaitSlot and End
// would be allowed to `me` when served, FinishCall and HandOn when in a call.
TEST(ConnectionLifecycle, OnlyItsOwnerMovesAnOwnedConnection) {
  for (State state : {State::kServed, State::kInCall}) {
    ConnectionLifecycle lifecycle = In(state);
    EXPECT_TRUE(lifecycle.owned_by(me));
    EXPECT_FALSE(lifecycle.owned_by(other));
    EXPECT_FALSE(lifecycle.StartCall(other));
    EXPECT_FALSE(lifecycle.FinishCall(other));
    EXPECT_FALSE(lifecycle.HandOn(other));
    EXPECT_FALSE(lifecycle.Park(other, false));
    EXPECT_FALSE(lifecycle.AwaitSlot(other));
    EXPECT_FALSE(lifecycle.End(other));
    EXPECT_EQ(lifecycle.state(), state);
  }
  // Nobody owns a parked connection, so a second taker of one event finds it
  // owned and leaves it.
  ConnectionLifecycle lifecycle;
  EXPECT_FALSE(lifecycle.owned_by(me));
  EXPECT_TRUE(lifecycle.Take(me));
  EXPECT_FALSE(lifecycle.Take(other));
  EXPECT_EQ(lifecycle.owner(), me);
}

TEST(ConnectionLifecycle, ACallHandedOnIsNotFinishedOnItsThread) {
  ConnectionLifecycle lifecycle = In(State::kInCall);
  ASSERT_TRUE(lifecycle.HandOn(me));
  EXPECT_FALSE(lifecycle.FinishCall(me));  // the call's thread learns it lost the connection
  ASSERT_TRUE(lifecycle.Take(other));      // another thread reads on
  EXPECT_TRUE(lifecycle.StartCall(other));
  // The state is kInCall again, so it alone would permit this; the refusal rests on the owner now
  // being `other`.
  EXPECT_FALSE(lifecycle.FinishCall(me));
  EXPECT_TRUE(lifecycle.FinishCall(other));
}

}  // namespace
}  // namespace fnrt::rpc
