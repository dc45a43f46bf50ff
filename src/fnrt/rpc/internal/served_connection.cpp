#include "fnrt/rpc/internal/served_connection.h"

#include <sys/epoll.h>

#include <string>
#include <utility>

#include "fnrt/base/checks.h"

namespace fnrt::rpc {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kToRead = EPOLLIN | EPOLLRDHUP;
// Made ready: a socket that may be written fires at once.
constexpr std::uint32_t kReady = EPOLLIN | EPOLLRDHUP | EPOLLOUT;
// How many calls a turn serves between two looks at whether it is over.
constexpr unsigned kCallsBetweenLooks = 16;

}  // namespace

// The serving side of one call performed on its connection's thread.
class ServedConnection::Call final : public CallReplies {
 public:
  Call(ServedConnection& connection, CallCell& thread, bool may_run_long)
      : connection_(connection), thread_(thread), may_run_long_(may_run_long) {}

  void ReleaseReading() override {
    released_ = true;
    if (may_run_long_) connection_.StartCall(thread_);
  }
  void Send(const Request& header, std::string_view error, const valuestream::TypeInfo& type,
            const void* body) override {
    connection_.WriteReply(thread_, header, error, type, body);
  }
  void ArgumentNotArrived() override { not_arrived_ = true; }

  bool watched() const { return released_ && may_run_long_; }
  bool not_arrived() const { return not_arrived_; }

 private:
  ServedConnection& connection_;
  CallCell& thread_;
  const bool may_run_long_;
  bool released_ = false;
  bool not_arrived_ = false;
};

ServedConnection::ServedConnection(int fd, const ServiceRegistry& registry, LogSink& log,
                                   valuestream::TypeRegistry& types, const valuestream::NameRegistry& names,
                                   ConnectionHost& host, ConnectionCodec::EndHook on_end)
    : registry_(registry), log_(log), host_(host), codec_(fd, types, names, on_end) {}

ServedConnection::~ServedConnection() { host_.NoteClosed(); }

void ServedConnection::Adopted() {
  base::MutexLock lock(mu_);
  FN_CHECK(lifecycle_.state() == ConnectionState::kParked);
  self_ = shared_from_this();
  host_.NoteParked(+1);
}

std::shared_ptr<ServedConnection> ServedConnection::Take(ServedConnection* connection, CallCell& me) {
  std::shared_ptr<ServedConnection> self;
  {
    base::MutexLock lock(connection->mu_);
    // A connection re-armed while its event was on its way (a late reply's
    // bytes) may fire twice: the second taker finds it owned.
    if (!connection->lifecycle_.Take(&me)) return nullptr;
    self = std::move(connection->self_);
  }
  connection->host_.NoteParked(-1);
  return self;
}

bool ServedConnection::Serve(CallCell& me) {
  codec_.read_buffer().MayHaveArrived();  // woken for it, or handed on
  unsigned served = 0;                    // calls this turn
  const Clock::time_point turn_ends = Clock::now() + kTurnTime;
  // Whether the turn has run out (checked every kCallsBetweenLooks calls)
  // and connections may be waiting for a thread.
  auto turn_is_over = [&] {
    return (served >= kTurnCalls || Clock::now() >= turn_ends) && host_.ShouldYield(me);
  };
  for (;;) {
    // Act on everything that has arrived, as long as the peer reads its replies.
    bool replies_wait = false;
    bool turn_over = false;
    for (;;) {
      if (codec_.closed()) return End(me);
      if (codec_.queued_bytes() > kQueuedRepliesBound) {
        replies_wait = true;
        break;
      }
      if (!codec_.ReadAhead()) break;
      if (!header_read_) {
        if (Error error = codec_.ReadRequestHeader(header_)) {
          if (!error.Is(base::ErrorCode::kNotArrived)) {
            codec_.FlushReplies();
            return End(me);
          }
          header_ = Request{};  // read again once the rest has come
          break;
        }
        header_read_ = true;
        continue;
      }
      const Outcome outcome = ServeCall(me);
      if (outcome == Outcome::kAwaitingSlot) return false;
      if (outcome == Outcome::kHandedOn) return true;
      if (outcome == Outcome::kNotArrived) break;
      // A peer that never stops sending never runs this loop dry.
      if (++served % kCallsBetweenLooks == 0 && turn_is_over()) {
        turn_over = true;
        break;
      }
    }
    codec_.FlushReplies();  // the batch's replies, in one write
    ReleaseSlotIfWanted(me);
    if (codec_.closed()) return End(me);
    turn_over = turn_over || turn_is_over();
    if (replies_wait) {
      // What has arrived is acted on once the peer has read enough.
      if (codec_.connection().SendQueued() || codec_.queued_bytes() <= kQueuedRepliesBound) {
        if (!turn_over) continue;
        replies_wait = false;
      }
    } else if (!turn_over && codec_.queued_bytes() == 0 && LingerForMore()) {
      continue;
    }
    if (!Park(me, replies_wait, turn_over)) return End(me);  // the set cannot watch it: it ends
    return false;
  }
}

bool ServedConnection::LingerForMore() {
  if (!host_.StartLinger()) return false;
  const bool more = !host_.stopping() && Linger();
  host_.LingerEnded();
  return more;
}

bool ServedConnection::Linger() {
  // Between messages the wait is the socket's read itself; within one, the
  // decoder's reads never wait, so the wait is for readability alone.
  if (codec_.decoder().between_messages()) return codec_.read_buffer().AwaitBytes(kLinger);
  if (!codec_.connection().WaitReadable(kLinger)) return false;
  codec_.read_buffer().MayHaveArrived();
  return true;
}

bool ServedConnection::Park(CallCell& me, bool replies_wait, bool ready) {
  // Parked to send: the connection holds calls it has not acted on yet, and
  // only room to send may wake it. Parked to read: what waits to be sent
  // may go first, and then bytes from the peer wake it, or room to send
  // while replies still wait. A turn that ran out parks it ready, behind
  // whatever else is ready.
  if (!replies_wait && !ready) {
    codec_.ReleaseIdleStorage();
    (void)codec_.connection().SendQueued();
  }
  base::MutexLock lock(mu_);
  FN_CHECK(lifecycle_.Park(&me, replies_wait));
  self_ = shared_from_this();
  host_.NoteParked(+1);
  if (ArmParked(ready)) return true;
  host_.NoteParked(-1);
  self_.reset();  // not armed: still ours (the caller holds it too)
  FN_CHECK(lifecycle_.Take(&me));
  return false;
}

bool ServedConnection::ArmParked(bool ready) {
  std::uint32_t events = kReady;
  if (!ready) {
    events = lifecycle_.state() == ConnectionState::kParkedToSend ? EPOLLOUT : kToRead;
    // Bytes a late reply queued are sent once the socket takes them.
    if (codec_.queued_bytes() > 0) events |= EPOLLOUT;
  }
  return host_.Arm(*this, events);
}

ServedConnection::Outcome ServedConnection::ServeCall(CallCell& me) {
  const std::string_view name = header_.ServiceMethod;
  std::string_view failure;
  ServiceRegistry::Found found;
  if (last_found_.method != nullptr && name == last_found_name_) {
    // A peer calls the same few methods over and over: the entry found last
    // stays valid for the registry's life, and the registry's lock, which
    // every serving thread would take, is not taken again.
    found = last_found_;
  } else if (const std::size_t dot = name.rfind('.'); dot == std::string_view::npos) {
    failure = "rpc: service/method request ill-formed: ";
  } else {
    found = registry_.Find(name.substr(0, dot), name.substr(dot + 1));
    if (!found.service) {
      failure = "rpc: can't find service ";
    } else if (!found.method) {
      failure = "rpc: can't find method ";
    } else if (name.size() <= kRememberedNameBytes) {
      last_found_name_.assign(name);
      last_found_ = found;
    }
  }
  if (!failure.empty()) {
    // Its failure, if any, shows on the next header.
    if (codec_.DiscardRequestBody().Is(base::ErrorCode::kNotArrived)) return Outcome::kNotArrived;
    header_read_ = false;
    std::string error = std::string(failure) + header_.ServiceMethod;
    codec_.WriteErrorResponse(std::exchange(header_, Request{}), std::move(error), log_);
    return Outcome::kServed;
  }

  const bool may_run_long = !found.method->quick;
  if (may_run_long) {
    if (!me.holds_slot) {
      if (!TakeSlot(me)) return Outcome::kAwaitingSlot;
      me.holds_slot = true;
    } else if (slot_given_.load(std::memory_order_relaxed) && slot_given_.exchange(false)) {
      host_.slots().Release();  // given while the connection waited, to a thread that has one
    }
  }
  // The call's own from here: the reading may go on elsewhere while it runs.
  Request header = std::exchange(header_, Request{});
  header_read_ = false;
  Call call(*this, me, may_run_long);
  CallContext context(codec_.decoder(), header, call);
  found.method->serve(context);
  bool kept = true;
  if (call.watched()) kept = FinishCall(me);
  // The slot stays with the thread for the connection's next call, unless
  // a call elsewhere waits for one.
  if (may_run_long && kept) ReleaseSlotIfWanted(me);
  if (call.not_arrived()) {
    // Read again, header and all, once the rest of the argument has come.
    header_ = std::move(header);
    header_read_ = true;
    return Outcome::kNotArrived;
  }
  return kept ? Outcome::kServed : Outcome::kHandedOn;
}

void ServedConnection::ReleaseSlotIfWanted(CallCell& me) {
  if (!me.holds_slot || host_.slots().waiting() == 0) return;
  me.holds_slot = false;
  host_.slots().Release();
}

bool ServedConnection::TakeSlot(CallCell& me) {
  // A slot given to the connection while it waited becomes the call's. It is
  // given only to a connection that queued for one, so a call that did not
  // wait finds none here without taking the state lock.
  if (slot_given_.load(std::memory_order_acquire) && slot_given_.exchange(false, std::memory_order_acq_rel)) {
    return true;
  }
  if (host_.slots().TakeOrWait(shared_from_this())) return true;
  codec_.FlushReplies();  // nobody owns it while it waits
  base::MutexLock lock(mu_);
  // Given between the queueing and here: the connection stays this thread's.
  if (slot_given_.exchange(false, std::memory_order_acq_rel)) return true;
  FN_CHECK(lifecycle_.AwaitSlot(&me));
  self_ = shared_from_this();
  host_.NoteParked(+1);
  return false;
}

void ServedConnection::SlotGranted() {
  {
    base::MutexLock lock(mu_);
    // Under the state lock, which a thread about to wait holds as it looks.
    slot_given_.store(true, std::memory_order_release);
    if (!lifecycle_.Resume()) return;  // not waiting yet: its thread sees the slot
    if (ArmParked(/*ready=*/true)) {
      host_.NeedThread();
      return;
    }
  }
  EndUnowned();  // the set cannot watch it
}

void ServedConnection::StartCall(CallCell& me) {
  {
    base::MutexLock lock(mu_);
    FN_CHECK(lifecycle_.StartCall(&me));
  }
  me.Started();
  host_.CallStarted(me);
}

bool ServedConnection::FinishCall(CallCell& me) {
  bool kept = false;
  {
    base::MutexLock lock(mu_);
    kept = lifecycle_.FinishCall(&me);
  }
  me.Finished();
  return kept;
}

bool ServedConnection::HandOn(CallCell& thread, std::uint64_t call) {
  {
    base::MutexLock lock(mu_);
    // The lifecycle first: while it says the thread is in its call here, the
    // thread lives, and its cell may be read.
    if (!lifecycle_.owned_by(&thread) || lifecycle_.state() != ConnectionState::kInCall) return false;
    if (thread.current() != call) return false;
    FN_CHECK(lifecycle_.HandOn(&thread));
    thread.MarkHandedOn();
    self_ = shared_from_this();
    host_.NoteParked(+1);
    if (ArmParked(/*ready=*/true)) return true;
  }
  EndUnowned();  // the set cannot watch it
  return true;
}

void ServedConnection::WriteReply(CallCell& me, const Request& header, std::string_view error,
                                  const valuestream::TypeInfo& type, const void* body) {
  bool late = false;
  {
    base::MutexLock lock(codec_.send_lock());
    // Read under the send lock: a reply written into the batch before its
    // connection was handed on is flushed by the next owner, whose first
    // flush takes this lock after it.
    late = me.handed_on();
    codec_.WriteResponseLocked(header, error, type, body, log_, /*flush=*/late);
  }
  if (!late || codec_.queued_bytes() == 0) return;
  // What the socket did not take is sent by a serving thread once it can
  // be: a parked connection is armed for it.
  base::MutexLock lock(mu_);
  if (lifecycle_.state() == ConnectionState::kParked) (void)ArmParked(/*ready=*/false);
}

void ServedConnection::EndUnowned() {
  std::shared_ptr<ServedConnection> self;
  {
    base::MutexLock lock(mu_);
    if (!lifecycle_.EndUnowned()) return;
    self = std::move(self_);
  }
  host_.NoteParked(-1);
  Close();
}

bool ServedConnection::End(CallCell& me) {
  {
    base::MutexLock lock(mu_);
    FN_CHECK(lifecycle_.End(&me));
  }
  Close();
  return false;
}

void ServedConnection::Close() {
  {
    base::MutexLock lock(mu_);
    // Ended, and held by nobody's parking: what is left lets go of it.
    FN_CHECK(lifecycle_.state() == ConnectionState::kEnded && self_ == nullptr);
  }
  (void)codec_.Close();
  host_.Forget(*this, fd());
  if (ended_) std::exchange(ended_, nullptr)();
}

}  // namespace fnrt::rpc
