#pragma once

// Feeds a call stream to the serving path under test, in pieces, and
// compares what it does after each piece with what the blocking reference
// (blocking_reference.h) did with the same bytes: the replies per Seq (replies
// of concurrent calls may leave in another order, but an error reply leaves
// before the replies of calls read after it), and the close or the lack of
// one. Only the public entry of the serving is used: ServeConnectionAsync on
// one end of a socket pair.
//
// The replies compared are each call's decoded reply header and, for a
// successful Invoke, its payload. Where the reference closes, the path may
// lack replies of performed calls: it closes at once, and a call still
// running then loses its reply (the reference runs each call to completion
// before it reads on).

#include <linux/sockios.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "fnrt/rpc/log_sink.h"
#include "fnrt/rpc/serve.h"
#include "fnrt/rpc/service_registry.h"
#include "fnrt/rpc/serving_runtime.h"
#include "fnrt/valuestream/decoder.h"
#include "fnrt/valuestream/name_registry.h"
#include "fnrt/valuestream/type_registry.h"
#include "support/blocking_reference.h"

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

// One connection of the path under test, fed by the caller. Every wait on
// the socket is a poll with a deadline, retried when a signal cuts it short
// (a fuzzer's timer interrupts blocking calls).
class ComparedConnection {
 public:
  ComparedConnection(const fnrt::rpc::ServiceRegistry& registry, fnrt::rpc::LogSink& log,
                     fnrt::rpc::ServingRuntime& runtime)
      : source_(*this), decoder_(source_, types_, names_) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    fd_ = fds[1];
    fnrt::rpc::ServeConnectionAsync(fds[0], registry, log, runtime);
  }
  ~ComparedConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  ComparedConnection(const ComparedConnection&) = delete;
  ComparedConnection& operator=(const ComparedConnection&) = delete;

  // Sends `bytes` (all of them, unless the served end has closed) and waits
  // until the served end has taken them from the socket, or has closed, so
  // that later bytes come as a write of their own.
  void Send(std::span<const std::uint8_t> bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    const auto until = std::chrono::steady_clock::now() + kReplyWithin;
    int queued = 0;
    while (::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued > 0 && std::chrono::steady_clock::now() < until) {
      sched_yield();
    }
  }
  void End() { ::shutdown(fd_, SHUT_WR); }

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
    std::string unread;
    while (replies_.size() < want.size()) {
      SeenReply seen;
      if (fnrt::base::Error error = ReadReply(decoder_, seen)) {
        unread = "reply " + std::to_string(replies_.size() + 1) + " of " + std::to_string(want.size()) +
                 " not read (" + error.message() + ")";
        break;
      }
      replies_.push_back(seen);
    }
    std::vector<SeenReply> got = replies_;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    // Where the reference closed, a call still running when the path closed
    // loses its reply: the connection closes at once, without waiting for
    // calls. Only replies of performed calls can be lost so; error replies
    // are written before anything further is read.
    std::vector<SeenReply> lost;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(lost));
    const bool only_lost =
        want_closed && std::includes(want.begin(), want.end(), got.begin(), got.end()) &&
        std::all_of(lost.begin(), lost.end(), [](const SeenReply& r) { return r.error.empty(); });
    if (got != want && !only_lost) {
      why << unread << "; replies differ; wanted:";
      for (const SeenReply& r : want) why << " " << r;
      why << "; got:";
      for (const SeenReply& r : got) why << " " << r;
      return why.str();
    }
    if (want_closed && !Closed()) return "not closed, where the reference closed";
    if (!want_closed && !Quiet()) return "closed or more bytes, where the reference waits";
    return OrderKept(done);
  }

  // Feeds `stream` in the pieces that begin at `cuts` (the first at 0) and
  // checks after every piece; then, when `ends`, ends the sending side and
  // checks again. The end comes only once every reply before it has
  // arrived: a call still running when the end is read may lose its reply
  // (the connection closes at once), which the reference, running each call
  // to completion, never does.
  std::string Feed(std::span<const std::uint8_t> stream, bool ends, const std::vector<ReferenceEvent>& events,
                   const std::vector<std::size_t>& cuts) {
    auto check = [&](std::size_t sent, bool ended) -> std::string {
      std::string why = Expect(DoneBy(events, sent, ended));
      if (why.empty()) return why;
      std::ostringstream at;
      at << "after " << sent << " of " << stream.size() << " bytes" << (ended ? " and the end" : "") << ": "
         << why;
      return at.str();
    };
    for (std::size_t i = 0; i < cuts.size(); ++i) {
      const std::size_t to = i + 1 < cuts.size() ? cuts[i + 1] : stream.size();
      Send(stream.subspan(cuts[i], to - cuts[i]));
      if (std::string why = check(to, false); !why.empty()) return why;
    }
    if (!ends) return "";
    End();
    return check(stream.size(), true);
  }

 private:
  // Waits for the socket to be readable, until the deadline.
  bool Readable(std::chrono::steady_clock::time_point until) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd ready{fd_, POLLIN, 0};
      const int n = ::poll(&ready, 1, static_cast<int>(std::max<long>(0, left.count())));
      if (n > 0) return true;
      if (n == 0 || errno != EINTR) return false;
    }
  }
  // One recv once readable; the served end closing reads as 0.
  ssize_t Receive(std::uint8_t* into, std::size_t size) {
    if (!Readable(std::chrono::steady_clock::now() + kReplyWithin)) {
      errno = ETIMEDOUT;
      return -1;
    }
    for (;;) {
      const ssize_t n = ::recv(fd_, into, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }
  bool Closed() {
    std::uint8_t byte;
    const ssize_t n = Receive(&byte, 1);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  bool Quiet() { return !Readable(std::chrono::steady_clock::now()); }

  // What the replies are decoded from.
  class Replies final : public fnrt::valuestream::ByteSource {
   public:
    explicit Replies(ComparedConnection& c) : c_(c) {}
    fnrt::base::Error Read(std::span<std::uint8_t> into, std::size_t& got) override {
      const ssize_t n = c_.Receive(into.data(), into.size());
      got = n > 0 ? static_cast<std::size_t>(n) : 0;
      if (n == 0) return fnrt::base::EndOfStream();
      if (n < 0) return fnrt::base::Error::Text(errno == ETIMEDOUT ? "no reply in time" : "recv failed");
      return fnrt::base::Error();
    }

   private:
    ComparedConnection& c_;
  };

  // An error reply leaves before the replies of the calls read after it.
  // Each reply stands for the earliest reference reply equal to it not yet
  // taken (equal replies cannot be told apart).
  std::string OrderKept(const std::vector<ReferenceEvent>& done) const {
    std::vector<bool> taken(done.size(), false);
    std::vector<std::size_t> index(replies_.size(), done.size());
    for (std::size_t i = 0; i < replies_.size(); ++i) {
      for (std::size_t e = 0; e < done.size(); ++e) {
        if (!taken[e] && !done[e].closed && done[e].reply == replies_[i]) {
          taken[e] = true;
          index[i] = e;
          break;
        }
      }
    }
    for (std::size_t i = 0; i < replies_.size(); ++i) {
      if (replies_[i].error.empty()) continue;
      for (std::size_t j = 0; j < i; ++j) {
        if (index[j] > index[i]) {
          std::ostringstream why;
          why << replies_[j] << " left before the error reply " << replies_[i] << " of a call read earlier";
          return why.str();
        }
      }
    }
    return "";
  }

  int fd_ = -1;  // the peer's end
  fnrt::valuestream::TypeRegistry types_;
  fnrt::valuestream::NameRegistry names_;
  Replies source_;
  fnrt::valuestream::StreamDecoder decoder_;
  std::vector<SeenReply> replies_;
};

}  // namespace test_support
