#include "fnrt/rpc/serve.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "fnrt/rpc/call_context.h"
#include "fnrt/rpc/connection_codec.h"
#include "fnrt/rpc/io/buffered_call.h"

namespace fnrt::rpc {
namespace {

// The reading of one connection, as a pool job. Exactly one worker runs it at
// a time: it is submitted again only by the monitor, after the current reader
// has read a whole call and while it performs that call, or by the readiness
// poller, after the reader has parked the connection and returned.
class ConnectionReader final : public PoolJob, public std::enable_shared_from_this<ConnectionReader> {
 public:
  ConnectionReader(int fd, const ServiceRegistry& registry, LogSink& log, ServingRuntime& runtime)
      : registry_(registry),
        log_(log),
        codec_(fd, runtime.types(), runtime.names(), runtime.poller(), runtime.connection_end()),
        parking_(runtime.parking()),
        reading_(runtime.monitor(), runtime.pool()) {}

  // Makes the reading movable; before the first Run.
  void Watch() { reading_.Watch(weak_from_this()); }

  void Run() override;

  // Waits until the reading has ended and the connection is closed.
  void WaitUntilClosed() {
    std::unique_lock lock(mu_);
    ended_cv_.wait(lock, [&] { return ended_; });
  }

 private:
  // Reads and performs one call; false when the header could not be read.
  // `handed_on` is set when the reading went to another worker meanwhile.
  bool ServeOneCall(bool& handed_on);
  // Gathers bytes until a whole call is buffered (or the socket is empty); true
  // when the next call can be read without waiting in the socket for it, or
  // has to be waited for there (it is larger than what is gathered, or its
  // framing is broken).
  bool CallReady(bool wait_briefly);
  static constexpr int kBriefReadsPerCall = 4;
  // Parks the connection until bytes arrive; false when it cannot be parked.
  bool Park(std::shared_ptr<PoolJob> self);
  void End();

  const ServiceRegistry& registry_;
  LogSink& log_;
  ConnectionCodec codec_;
  ReadinessPoller& parking_;
  ParkingSpot spot_;
  bool parked_ = false;  // set before a park, for the worker the poller wakes
  MonitoredReading reading_;

  std::mutex mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
};

void ConnectionReader::Run() {
  // Held for as long as this worker reads or performs a call of the connection.
  std::shared_ptr<PoolJob> self = shared_from_this();
  if (parked_) {  // taken up by the poller: watched again from here on
    parked_ = false;
    reading_.Watch(weak_from_this());
  }
  // A worker that has just replied waits briefly for the peer's next call
  // before it gives the connection up: a peer that calls in turn is then
  // served by one thread, with no wake-up through the poller.
  bool replied = false;
  for (;;) {
    if (!CallReady(replied) && Park(self)) return;  // the poller's now
    bool handed_on = false;
    if (!ServeOneCall(handed_on)) return End();
    if (handed_on) return;  // another worker reads on
    replied = true;
  }
}

bool ConnectionReader::CallReady(bool wait_briefly) {
  SocketReadBuffer& buffer = codec_.read_buffer();
  // A call whose first part came during the brief wait is most likely in
  // flight whole; its rest is waited for too, a few reads at most, so that a
  // peer sending a byte at a time holds the worker only briefly.
  int brief_reads = wait_briefly ? kBriefReadsPerCall : 0;
  for (;;) {
    if (FindBufferedCall(buffer.unread()) != BufferedCall::kPartial) return true;
    switch (buffer.Gather(brief_reads > 0)) {
      case SocketReadBuffer::Gathered::kBytes:
        if (brief_reads > 0) --brief_reads;
        break;
      case SocketReadBuffer::Gathered::kNone:
        return false;
      case SocketReadBuffer::Gathered::kEnd:
      case SocketReadBuffer::Gathered::kFull:
        return true;
    }
  }
}

bool ConnectionReader::Park(std::shared_ptr<PoolJob> self) {
  codec_.ReleaseIdleStorage();
  // A parked connection performs no call, so the monitor need not look at
  // it: its looks then cost the connections with calls, not all of them.
  reading_.StopWatching();
  parked_ = true;
  if (parking_.Park(codec_.connection().fd(), spot_, std::move(self))) return true;
  parked_ = false;
  reading_.Watch(weak_from_this());
  return false;
}

bool ConnectionReader::ServeOneCall(bool& handed_on) {
  Request header;
  if (codec_.ReadRequestHeader(header)) return false;

  const std::string_view name = header.ServiceMethod;
  const std::size_t dot = name.rfind('.');
  std::string_view failure;
  ServiceRegistry::Found found;
  if (dot == std::string_view::npos) {
    failure = "rpc: service/method request ill-formed: ";
  } else {
    found = registry_.Find(name.substr(0, dot), name.substr(dot + 1));
    if (!found.service) {
      failure = "rpc: can't find service ";
    } else if (!found.method) {
      failure = "rpc: can't find method ";
    }
  }
  if (!failure.empty()) {
    (void)codec_.DiscardRequestBody();  // its failure shows on the next header
    std::string error = std::string(failure) + header.ServiceMethod;
    codec_.WriteResponse(std::move(header), std::move(error), EmptyRecord{}, log_);
    return true;
  }

  CallContext call(codec_, header, log_, reading_);
  found.method->serve(call);
  handed_on = call.released_reading() && !reading_.CallFinished();
  return true;
}

void ConnectionReader::End() {
  reading_.StopWatching();
  (void)codec_.Close();
  std::lock_guard lock(mu_);
  ended_ = true;
  ended_cv_.notify_all();
}

// The start of a connection's serving, as a pool job: the worker that runs it
// builds the connection's reader and reads. The connection's memory is thus
// taken by the thread that will most likely give it back; a block freed by
// another thread than the one that took it stays in the freeing thread's
// cache, and every connection would leave a little memory behind.
class ConnectionStart final : public PoolJob {
 public:
  ConnectionStart(int fd, const ServiceRegistry& registry, LogSink& log, ServingRuntime& runtime)
      : fd_(fd), registry_(registry), log_(log), runtime_(runtime) {}

  void Run() override {
    auto reader = std::make_shared<ConnectionReader>(fd_, registry_, log_, runtime_);
    reader->Watch();
    reader->Run();
  }

 private:
  const int fd_;
  const ServiceRegistry& registry_;
  LogSink& log_;
  ServingRuntime& runtime_;
};

}  // namespace

void ServeConnection(int fd, const ServiceRegistry& registry, LogSink& log, ServingRuntime& runtime) {
  auto reader = std::make_shared<ConnectionReader>(fd, registry, log, runtime);
  reader->Watch();
  runtime.pool().Submit(reader);
  reader->WaitUntilClosed();
}

void ServeConnectionAsync(int fd, const ServiceRegistry& registry, LogSink& log, ServingRuntime& runtime) {
  runtime.pool().Submit(std::make_shared<ConnectionStart>(fd, registry, log, runtime));
}

}  // namespace fnrt::rpc
