#include "rpc/serve.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "rpc/call_context.h"
#include "rpc/connection_codec.h"

namespace rpc {
namespace {

// The reading of one connection, as a pool job. Exactly one worker runs it at
// a time: it is submitted again only after the current reader has read a
// whole call and is about to leave reading for performing that call.
class ConnectionReader final : public PoolJob, public std::enable_shared_from_this<ConnectionReader> {
 public:
  ConnectionReader(int fd, const ServiceRegistry& registry, LogSink& log, const ServeOptions& options)
      : registry_(registry),
        log_(log),
        pool_(options.pool ? *options.pool : WorkerPool::Process()),
        codec_(fd, options.types ? *options.types : valuestream::TypeRegistry::Process(),
               options.names ? *options.names : valuestream::NameRegistry::Process()) {}

  void Run() override;

  // Waits until the reading has ended and the connection is closed.
  void WaitUntilClosed() {
    std::unique_lock lock(mu_);
    ended_cv_.wait(lock, [&] { return ended_; });
  }

 private:
  // Reads and performs one call; false when the header could not be read.
  bool ServeOneCall(const std::shared_ptr<PoolJob>& self, bool& released);
  void End();

  const ServiceRegistry& registry_;
  LogSink& log_;
  WorkerPool& pool_;
  ConnectionCodec codec_;

  std::mutex mu_;
  std::condition_variable ended_cv_;
  bool ended_ = false;
};

void ConnectionReader::Run() {
  // Held for as long as this worker reads or performs a call of the connection.
  std::shared_ptr<PoolJob> self = shared_from_this();
  for (;;) {
    bool released = false;
    if (!ServeOneCall(self, released)) return End();
    if (released) return;  // another worker reads on
  }
}

bool ConnectionReader::ServeOneCall(const std::shared_ptr<PoolJob>& self, bool& released) {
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
    codec_.WriteResponse(header, std::string(failure) + header.ServiceMethod, EmptyRecord{}, log_);
    return true;
  }

  CallContext call(codec_, header, log_, pool_, self);
  found.method->serve(call);
  released = call.released_reading();
  return true;
}

void ConnectionReader::End() {
  (void)codec_.Close();
  std::lock_guard lock(mu_);
  ended_ = true;
  ended_cv_.notify_all();
}

std::shared_ptr<ConnectionReader> StartServing(int fd, const ServiceRegistry& registry, LogSink& log,
                                               const ServeOptions& options) {
  auto reader = std::make_shared<ConnectionReader>(fd, registry, log, options);
  (options.pool ? *options.pool : WorkerPool::Process()).Submit(reader);
  return reader;
}

}  // namespace

void ServeConnection(int fd, const ServiceRegistry& registry, LogSink& log, const ServeOptions& options) {
  StartServing(fd, registry, log, options)->WaitUntilClosed();
}

void ServeConnectionAsync(int fd, const ServiceRegistry& registry, LogSink& log,
                          const ServeOptions& options) {
  StartServing(fd, registry, log, options);
}

}  // namespace rpc
