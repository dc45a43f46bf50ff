#pragma once

// Feeds a call stream to the serving path under test, in pieces, and
// compares what it does after each piece with what the blocking reference
// (blocking_reference.h) did with the same bytes: the replies per Seq (replies
// of concurrent calls may leave in another order, but an error reply leaves
// before the replies of calls read after it), and the close or the lack of
// one. Only the public entry of the serving is used: ServeConnectionAsync on
// one end of a socket pair.

#include <linux/sockios.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "fnrt/rpc/log_sink.h"
#include "fnrt/rpc/serve.h"
#include "fnrt/rpc/service_registry.h"
#include "fnrt/rpc/serving_runtime.h"
#include "support/blocking_reference.h"
#include "support/test_peer.h"

namespace test_support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::chrono::seconds kReplyWithin{10};
#else
inline constexpr std::chrono::seconds kReplyWithin{3};
#endif

// What the reference had done with the first `sent` bytes and nothing more
// or, when `ended`, with the whole stream and its end.
inline std::vector<ReferenceEvent> DoneBy(const std::vector<ReferenceEvent>& events, std::size_t sent,
                                          bool ended) {
  std::vector<ReferenceEvent> done;
  for (const ReferenceEvent& e : events) {
    if (ended || (e.read <= sent && !e.after_end)) done.push_back(e);
  }
  return done;
}

// One connection of the path under test, fed by the caller.
class ComparedConnection {
 public:
  ComparedConnection(const rpc::ServiceRegistry& registry, rpc::LogSink& log, rpc::ServingRuntime& runtime) {
    timeval limit{static_cast<time_t>(kReplyWithin.count()), 0};
    ::setsockopt(peer_.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    rpc::ServeConnectionAsync(peer_.server_fd, registry, log, runtime);
  }

  // Sends `bytes` and waits until the served end has taken them from the
  // socket (or has closed), so that later bytes come as a write of their own.
  void Send(std::span<const std::uint8_t> bytes) {
    peer_.SendRaw(bytes);
    const auto until = std::chrono::steady_clock::now() + kReplyWithin;
    int queued = 0;
    while (::ioctl(peer_.fd(), SIOCOUTQ, &queued) == 0 && queued > 0 &&
           std::chrono::steady_clock::now() < until) {
      sched_yield();
    }
  }
  void End() { peer_.StopSending(); }

  // Checks that the path has done what the reference did in `done` (given
  // the same bytes): those replies and no more, then the close or nothing.
  // Returns what differs, or nothing.
  std::string Expect(const std::vector<ReferenceEvent>& done) {
    std::vector<SeenReply> want;
    bool want_closed = false;
    for (const ReferenceEvent& e : done) {
      if (e.closed) {
        want_closed = true;
      } else {
        want.push_back(e.reply);
      }
    }
    std::ostringstream why;
    while (replies_.size() < want.size()) {
      SeenReply seen;
      if (base::Error error = ReadReply(peer_.decoder(), seen)) {
        why << "reply " << replies_.size() + 1 << " of " << want.size() << " not read (" << error.message()
            << ");";
        break;
      }
      replies_.push_back(seen);
    }
    std::vector<SeenReply> got = replies_;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    if (got != want) {
      why << " replies differ; wanted:";
      for (const SeenReply& r : want) why << " " << r;
      why << "; got:";
      for (const SeenReply& r : got) why << " " << r;
    }
    if (!why.str().empty()) return why.str();
    if (want_closed && !Closed()) return "not closed, where the reference closed";
    if (!want_closed && !Quiet()) return "closed or more bytes, where the reference waits";
    return OrderKept(done);
  }

  // Feeds `stream` in the pieces that begin at `cuts` (the first at 0),
  // ending the sending side after the last when `ends`, and checks after
  // every piece; returns the first difference.
  std::string Feed(std::span<const std::uint8_t> stream, bool ends, const std::vector<ReferenceEvent>& events,
                   const std::vector<std::size_t>& cuts) {
    for (std::size_t i = 0; i < cuts.size(); ++i) {
      const std::size_t to = i + 1 < cuts.size() ? cuts[i + 1] : stream.size();
      Send(stream.subspan(cuts[i], to - cuts[i]));
      const bool ended = ends && i + 1 == cuts.size();
      if (ended) End();
      if (std::string why = Expect(DoneBy(events, to, ended)); !why.empty()) {
        std::ostringstream at;
        at << "after " << to << " of " << stream.size() << " bytes" << (ended ? " and the end" : "") << ": "
           << why;
        return at.str();
      }
    }
    return "";
  }

 private:
  bool Closed() {
    std::uint8_t byte;
    const ssize_t n = ::recv(peer_.fd(), &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  bool Quiet() {
    pollfd ready{peer_.fd(), POLLIN, 0};
    return ::poll(&ready, 1, 0) == 0;
  }
  std::string OrderKept(const std::vector<ReferenceEvent>& done) const {
    auto index = [&](const SeenReply& r) {
      return std::find_if(done.begin(), done.end(),
                          [&](const ReferenceEvent& e) { return !e.closed && e.reply == r; }) -
             done.begin();
    };
    for (std::size_t i = 0; i < replies_.size(); ++i) {
      if (replies_[i].error.empty()) continue;
      for (std::size_t j = 0; j < i; ++j) {
        if (index(replies_[j]) > index(replies_[i])) {
          std::ostringstream why;
          why << replies_[j] << " left before the error reply " << replies_[i] << " of a call read earlier";
          return why.str();
        }
      }
    }
    return "";
  }

  TestPeer peer_;
  std::vector<SeenReply> replies_;
};

}  // namespace test_support
