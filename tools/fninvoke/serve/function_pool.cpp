#include "fninvoke/serve/function_pool.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <future>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "fninvoke/function_client.h"

namespace fninvoke {

namespace {

// One call waiting for its reply. Shared between the caller and the reader,
// so that a caller that gave up leaves the reader a record to read into.
struct PendingCall {
  bool ping = false;
  CallResult result;
  std::promise<void> answered;
};

}  // namespace

class FunctionConnection {
 public:
  FunctionConnection(peer::Fd fd, std::function<void()> on_broken)
      : client_(std::move(fd), std::chrono::milliseconds(0), nullptr), on_broken_(std::move(on_broken)) {
    reader_ = std::thread([this] { ReadReplies(); });
  }
  ~FunctionConnection() {
    client_.Shutdown();
    reader_.join();
  }

  // Calls sent and not yet answered or given up.
  int outstanding() const { return outstanding_.load(std::memory_order_relaxed); }

  CallResult Call(const fnrt::messages::InvokeRequest* request, std::chrono::milliseconds timeout) {
    outstanding_.fetch_add(1, std::memory_order_relaxed);
    CallResult result = CallCounted(request, timeout);
    outstanding_.fetch_sub(1, std::memory_order_relaxed);
    return result;
  }

 private:
  CallResult CallCounted(const fnrt::messages::InvokeRequest* request, std::chrono::milliseconds timeout) {
    auto pending = std::make_shared<PendingCall>();
    pending->ping = request == nullptr;
    std::future<void> answered = pending->answered.get_future();
    std::uint64_t seq = 0;
    {
      // The call is listed before it is sent, so that the reader finds it
      // however soon the reply comes.
      std::lock_guard lock(calls_mutex_);
      if (broken_) return Failed(broken_reason_);
      seq = ++last_seq_;
      calls_.emplace(seq, pending);
    }
    Error sent;
    {
      std::lock_guard lock(send_mutex_);
      sent = request == nullptr ? client_.SendPing(seq) : client_.SendInvoke(*request, seq);
    }
    if (sent) {
      Break("sending the call: " + sent.message());
      return Failed(BrokenReason());
    }
    if (answered.wait_for(timeout) == std::future_status::timeout) {
      std::lock_guard lock(calls_mutex_);
      if (calls_.erase(seq) == 1) {
        CallResult late;
        late.outcome = CallResult::Outcome::kTimedOut;
        return late;
      }
      // The reader has the call: its reply is being read, or the
      // connection has just broken. Either way it is answered soon.
    }
    if (answered.wait_for(timeout) == std::future_status::timeout) {
      CallResult late;
      late.outcome = CallResult::Outcome::kTimedOut;
      return late;
    }
    return std::move(pending->result);
  }

  static CallResult Failed(std::string reason) {
    CallResult failed;
    failed.reason = std::move(reason);
    return failed;
  }

  std::string BrokenReason() {
    std::lock_guard lock(calls_mutex_);
    return broken_reason_;
  }

  std::shared_ptr<PendingCall> Take(std::uint64_t seq) {
    std::lock_guard lock(calls_mutex_);
    const auto found = calls_.find(seq);
    if (found == calls_.end()) return nullptr;
    std::shared_ptr<PendingCall> pending = std::move(found->second);
    calls_.erase(found);
    return pending;
  }

  void ReadReplies() {
    for (;;) {
      fnrt::rpc::Response header;
      if (Error error = client_.ReadReplyHeader(header)) {
        Break(error == fnrt::base::EndOfStream() ? "the function closed the connection" : error.message());
        return;
      }
      std::shared_ptr<PendingCall> pending = Take(header.Seq);
      Error read;
      if (pending == nullptr || !header.Error.empty()) {
        // A call that gave up, or an error reply: its body says nothing.
        read = client_.DiscardReply();
      } else if (pending->ping) {
        read = client_.ReadPingReply();
      } else {
        read = client_.ReadInvokeReply(pending->result.reply);
      }
      if (pending != nullptr) {
        if (read) {
          pending->result.reason = "reading the reply: " + read.message();
        } else if (!header.Error.empty()) {
          pending->result.reason = "the function answered the call with the error: " + header.Error;
        } else {
          pending->result.outcome = CallResult::Outcome::kReplied;
        }
        pending->answered.set_value();
      }
      if (read) {
        Break("reading a reply: " + read.message());
        return;
      }
    }
  }

  // Fails every call outstanding and every later one; tells the pool once.
  void Break(std::string reason) {
    std::unordered_map<std::uint64_t, std::shared_ptr<PendingCall>> failed;
    {
      std::lock_guard lock(calls_mutex_);
      if (broken_) return;
      broken_ = true;
      broken_reason_ = std::move(reason);
      failed.swap(calls_);
    }
    for (auto& [seq, pending] : failed) {
      pending->result.reason = broken_reason_;
      pending->answered.set_value();
    }
    client_.Shutdown();
    on_broken_();
  }

  FunctionClient client_;
  std::function<void()> on_broken_;
  std::mutex send_mutex_;   // one call's bytes at a time
  std::mutex calls_mutex_;  // calls_, last_seq_, broken_
  std::unordered_map<std::uint64_t, std::shared_ptr<PendingCall>> calls_;
  std::uint64_t last_seq_ = 0;
  bool broken_ = false;
  std::string broken_reason_;  // written once, under calls_mutex_, before broken_ is seen
  std::atomic<int> outstanding_{0};
  std::thread reader_;
};

std::unique_ptr<FunctionPool> FunctionPool::Connect(std::uint16_t port, int connections,
                                                    std::chrono::milliseconds send_timeout,
                                                    std::function<void()> on_broken, std::string& error) {
  std::unique_ptr<FunctionPool> pool(new FunctionPool);
  pool->on_broken_ = std::move(on_broken);
  FunctionPool* self = pool.get();
  for (int i = 0; i < connections; ++i) {
    peer::Fd fd = peer::ConnectLoopback(port, error);
    if (!fd.valid()) return nullptr;
    // A function that stops reading fails the call that waits to be sent,
    // rather than holding its HTTP request for ever.
    timeval limit{};
    limit.tv_sec = send_timeout.count() / 1000;
    limit.tv_usec = (send_timeout.count() % 1000) * 1000;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    pool->connections_.push_back(
        std::make_unique<FunctionConnection>(std::move(fd), [self] { self->Broke(); }));
  }
  return pool;
}

FunctionPool::~FunctionPool() {
  // Readers that break now must not call back into a pool being taken down.
  broken_ = true;
  connections_.clear();
}

void FunctionPool::Broke() {
  if (!broken_.exchange(true) && on_broken_) on_broken_();
}

int FunctionPool::outstanding() const {
  int calls = 0;
  for (const auto& connection : connections_) calls += connection->outstanding();
  return calls;
}

FunctionConnection& FunctionPool::Next() {
  // The least busy connection, the first of equals: calls made one at a time
  // all take the first, which the function then keeps ready to read, rather
  // than each finding a connection that has gone idle in the function's
  // poller; concurrent calls spread over the others.
  FunctionConnection* least = connections_.front().get();
  for (const auto& connection : connections_) {
    if (connection->outstanding() < least->outstanding()) least = connection.get();
  }
  return *least;
}

CallResult FunctionPool::Invoke(const fnrt::messages::InvokeRequest& request,
                                std::chrono::milliseconds timeout) {
  return Next().Call(&request, timeout);
}

CallResult FunctionPool::Ping(std::chrono::milliseconds timeout) { return Next().Call(nullptr, timeout); }

}  // namespace fninvoke
