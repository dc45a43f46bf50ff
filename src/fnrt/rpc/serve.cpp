#include "fnrt/rpc/serve.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "fnrt/rpc/call_context.h"
#include "fnrt/rpc/connection_codec.h"

namespace fnrt::rpc {
namespace {

// The reading of one connection, as a pool job. Exactly one worker runs it at
// a time: it is submitted again only by the monitor, after the current reader
// has read a whole call and while it performs that call, or by the readiness
// poller, after the reader has parked the connection and returned.
//
// The reader acts on each message as soon as it has arrived whole, as one
// that waited on the socket for every message would: a definition is stored
// or refused, a header read or the connection closed, an argument read or
// its error reply written, whatever comes later. Between messages it parks
// the connection, keeping the header it has read; what the decoder has done
// stays done.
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
  // Resolves the call whose header has been read and performs it, or writes
  // its error reply. `handed_on` is set when the reading went to another
  // worker meanwhile.
  void ServeCall(bool& handed_on);
  // Gathers bytes and reads ahead until the next value (a header or an
  // argument) can be read without waiting in the socket for it, or its read
  // is settled by a failure; false when the socket is empty first. A value
  // larger than what is gathered is then waited for in the socket.
  bool ValueReady(bool wait_briefly);
  static constexpr int kBriefReadsPerValue = 4;
  // Parks the connection until bytes arrive; false when it cannot be parked.
  bool Park(std::shared_ptr<PoolJob> self);
  void End();

  const ServiceRegistry& registry_;
  LogSink& log_;
  ConnectionCodec codec_;
  ReadinessPoller& parking_;
  ParkingSpot spot_;
  bool parked_ = false;  // set before a park, for the worker the poller wakes
  Request header_;       // the call being read, once header_read_
  bool header_read_ = false;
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
    if (!ValueReady(replied) && Park(self)) return;  // the poller's now
    if (!header_read_) {
      if (codec_.ReadRequestHeader(header_)) return End();
      header_read_ = true;
      continue;
    }
    bool handed_on = false;
    ServeCall(handed_on);
    if (handed_on) return;  // another worker reads on
    replied = true;
  }
}

bool ConnectionReader::ValueReady(bool wait_briefly) {
  SocketReadBuffer& buffer = codec_.read_buffer();
  // A value whose first part came during the brief wait is most likely in
  // flight whole; its rest is waited for too, a few reads at most, so that a
  // peer sending a byte at a time holds the worker only briefly.
  int brief_reads = wait_briefly ? kBriefReadsPerValue : 0;
  for (;;) {
    if (codec_.ReadAhead()) return true;
    switch (buffer.Gather(brief_reads > 0)) {
      case SocketReadBuffer::Gathered::kBytes:
        if (brief_reads > 0) --brief_reads;
        break;
      case SocketReadBuffer::Gathered::kNone:
        return false;
      case SocketReadBuffer::Gathered::kEnd:   // read ahead to the end
      case SocketReadBuffer::Gathered::kFull:  // a whole message, or one too large to gather
        break;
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

void ConnectionReader::ServeCall(bool& handed_on) {
  // The call's own from here: the reading may go on elsewhere while it runs.
  Request header = std::move(header_);
  header_ = Request{};
  header_read_ = false;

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
    return;
  }

  CallContext call(codec_, header, log_, reading_);
  found.method->serve(call);
  handed_on = call.released_reading() && !reading_.CallFinished();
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
