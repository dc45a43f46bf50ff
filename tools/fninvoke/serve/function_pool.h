#pragma once

// A few connections to one running function, shared by every HTTP request:
// each call goes out on one of them while other calls are outstanding there
// too, and a reader per connection hands each reply to the call whose Seq
// it carries. A call that waits too long gives up; its reply, when it comes,
// is read and dropped. A connection that breaks fails every call outstanding
// on it, and the pool counts as broken from then on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fnrt/invocation/messages.h"

namespace fninvoke {

class FunctionConnection;

struct CallResult {
  enum class Outcome {
    kReplied,   // `reply` holds the reply (Invoke) or the Ping was answered
    kTimedOut,  // no reply in time
    kBroken,    // the connection broke, or the reply header carried an error; `reason` says which
  };
  Outcome outcome = Outcome::kBroken;
  std::string reason;
  fnrt::messages::InvokeResponse reply;
};

class FunctionPool {
 public:
  // Opens `connections` connections to 127.0.0.1:`port`. `on_broken` is
  // called once, from a reader thread, when the first of them breaks. Null
  // with `error` when a connection cannot be opened.
  static std::unique_ptr<FunctionPool> Connect(std::uint16_t port, int connections,
                                               std::chrono::milliseconds send_timeout,
                                               std::function<void()> on_broken, std::string& error);
  ~FunctionPool();  // ends the connections, failing what is outstanding, and joins the readers
  FunctionPool(const FunctionPool&) = delete;
  FunctionPool& operator=(const FunctionPool&) = delete;

  CallResult Invoke(const fnrt::messages::InvokeRequest& request, std::chrono::milliseconds timeout);
  CallResult Ping(std::chrono::milliseconds timeout);

  bool broken() const { return broken_.load(); }
  // Calls sent and not yet answered or given up, on all the connections.
  int outstanding() const;

 private:
  FunctionPool() = default;
  FunctionConnection& Next();
  void Broke();

  std::vector<std::unique_ptr<FunctionConnection>> connections_;
  std::atomic<bool> broken_{false};
  std::function<void()> on_broken_;
};

}  // namespace fninvoke
