#include "fnrt/rpc/internal/served_connection.h"

#include <sys/epoll.h>

#include <string>
#include <utility>

namespace fnrt::rpc {

// The serving side of one call performed on its connection's thread.
class ServedConnection::Call final : public CallReplies {
 public:
  Call(ServedConnection& connection, ServingThread& thread) : connection_(connection), thread_(thread) {}

  void ReleaseReading() override {
    released_ = true;
    thread_.CallStarted();
  }
  void Send(const Request& header, std::string_view error, const valuestream::TypeInfo& type,
            const void* body) override {
    connection_.WriteReply(thread_, header, error, type, body);
  }
  bool released() const { return released_; }

 private:
  ServedConnection& connection_;
  ServingThread& thread_;
  bool released_ = false;
};

ServedConnection::ServedConnection(int fd, const ServiceRegistry& registry, LogSink& log,
                                   valuestream::TypeRegistry& types, const valuestream::NameRegistry& names,
                                   ConnectionThreads& threads, ConnectionCodec::EndHook on_end)
    : registry_(registry), log_(log), threads_(threads), codec_(fd, types, names, on_end) {}

ServedConnection::~ServedConnection() { threads_.NoteClosed(); }

void ServedConnection::MarkParked() {
  std::lock_guard lock(codec_.send_lock());
  owner_ = nullptr;
  parked_ = shared_from_this();
  threads_.NoteParked(+1);
}

void ServedConnection::DropParked() {
  std::shared_ptr<ServedConnection> self;
  {
    std::lock_guard lock(codec_.send_lock());
    self = std::move(parked_);
  }
  if (!self) return;
  threads_.NoteParked(-1);
  self->End();
}

std::shared_ptr<ServedConnection> ServedConnection::Unpark(void* event, ServingThread& me) {
  auto* connection = static_cast<ServedConnection*>(event);
  std::shared_ptr<ServedConnection> self;
  {
    std::lock_guard lock(connection->codec_.send_lock());
    self = std::move(connection->parked_);
    connection->owner_ = &me;
  }
  connection->threads_.NoteParked(-1);
  return self;
}

bool ServedConnection::TakeOver(ServingThread& from, std::uint64_t seen, ServingThread& to) {
  std::lock_guard lock(codec_.send_lock());
  if (owner_ != &from) return false;
  const std::uint64_t handed_on = (seen & ~ServingThread::kPhaseMask) | ServingThread::kHandedOn;
  if (!from.call_.compare_exchange_strong(seen, handed_on, std::memory_order_acq_rel)) return false;
  owner_ = &to;
  return true;
}

void ServedConnection::Serve(ServingThread& me) {
  codec_.read_buffer().MayHaveArrived();  // woken for it, or taken over
  for (;;) {
    // Act on everything that has arrived, as long as the peer reads its replies.
    bool replies_wait = false;
    for (;;) {
      if (codec_.closed()) return End();
      if (codec_.queued_bytes() > kQueuedRepliesBound) {
        replies_wait = true;
        break;
      }
      if (!codec_.ReadAhead()) break;
      if (!header_read_) {
        if (codec_.ReadRequestHeader(header_)) {
          codec_.FlushReplies();
          return End();
        }
        header_read_ = true;
        continue;
      }
      if (!ServeCall(me)) return;  // another thread reads on
    }
    codec_.FlushReplies();  // the batch's replies, in one write
    if (codec_.closed()) return End();
    if (replies_wait) {
      // What has arrived is acted on once the peer has read enough.
      if (codec_.connection().SendQueued() || codec_.queued_bytes() <= kQueuedRepliesBound) continue;
    } else if (codec_.queued_bytes() == 0 && threads_.MayLinger() && !threads_.stopping() &&
               codec_.connection().WaitReadable(kLinger)) {
      codec_.read_buffer().MayHaveArrived();
      continue;
    }
    if (Park(me, replies_wait)) return;
    // Not parked (the set cannot watch it): wait here instead.
    if (codec_.queued_bytes() > 0) {
      codec_.connection().SendQueuedWaiting();
    } else {
      (void)codec_.connection().WaitReadable(std::chrono::microseconds(-1));
    }
    codec_.read_buffer().MayHaveArrived();
  }
}

bool ServedConnection::Park(ServingThread& me, bool replies_wait) {
  // Parked to send: the connection holds calls it has not acted on yet, and
  // only room to send may wake it. Parked to read: what waits to be sent
  // may go first, and then bytes from the peer wake it, or room to send
  // while replies still wait.
  std::uint32_t events = EPOLLOUT;
  if (!replies_wait) {
    codec_.ReleaseIdleStorage();
    events = EPOLLIN | EPOLLRDHUP;
    if (!codec_.connection().SendQueued()) events |= EPOLLOUT;
  }
  {
    std::lock_guard lock(codec_.send_lock());
    if (owner_ != &me) return true;  // cannot happen: only the owner parks
    owner_ = nullptr;
    parked_ = shared_from_this();
  }
  threads_.NoteParked(+1);
  ConnectionThreads& threads = threads_;  // `this` may be another thread's once armed
  if (threads.Arm(fd(), this, events)) return true;
  threads.NoteParked(-1);
  std::lock_guard lock(codec_.send_lock());
  parked_.reset();  // not armed: still ours (the caller holds it too)
  owner_ = &me;
  return false;
}

bool ServedConnection::ServeCall(ServingThread& me) {
  // The call's own from here: the reading may go on elsewhere while it runs.
  Request header = std::move(header_);
  header_ = Request{};
  header_read_ = false;

  const std::string_view name = header.ServiceMethod;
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
    (void)codec_.DiscardRequestBody();  // its failure shows on the next header
    std::string error = std::string(failure) + header.ServiceMethod;
    codec_.WriteErrorResponse(std::move(header), std::move(error), log_);
    return true;
  }

  Call call(*this, me);
  CallContext context(codec_.decoder(), header, call);
  found.method->serve(context);
  return !call.released() || me.CallFinished();
}

void ServedConnection::WriteReply(ServingThread& me, const Request& header, std::string_view error,
                                  const valuestream::TypeInfo& type, const void* body) {
  bool send_queue = false;
  {
    std::lock_guard lock(codec_.send_lock());
    // Under the lock a take-over also holds: a reply written into the batch
    // is flushed by the thread that owns the connection from then on.
    const bool late = me.handed_on();
    codec_.WriteResponseLocked(header, error, type, body, log_, /*flush=*/late);
    send_queue = late && owner_ == nullptr && codec_.queued_bytes() > 0;
  }
  // Parked, with part of this reply still queued: no serving thread will
  // send it before the peer sends again, so this one does.
  if (send_queue) codec_.connection().SendQueuedWaiting();
}

void ServedConnection::End() {
  (void)codec_.Close();
  threads_.Forget(*this, fd());
  if (ended_) std::exchange(ended_, nullptr)();
}

}  // namespace fnrt::rpc
