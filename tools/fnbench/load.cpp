/*
 * Drives a local function server with a fixed number of outstanding calls per connection and
 * measures latency, throughput, errors and the server's CPU time. RunLoad shares the connections
 * out among Worker threads, which draw tickets from one Run; the ticket number decides whether a
 * call is warm-up, measured or past the end. In a worker, Refill queues calls, Flush sends them,
 * and Receive matches replies by Seq and refills. A broken or late connection is counted and
 * reopened. Workers keep their results to themselves until they are joined, after which RunLoad
 * merges them without locks.
 */
#include "fnbench/load.h"

#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "peer/calls.h"
#include "peer/process.h"

namespace fnbench {
namespace {

using Clock = std::chrono::steady_clock;

// Steady time, so adjustments of the system clock cannot bend latencies or timeouts.
std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

constexpr std::size_t kMaxErrorSamples = 5;

// How long a thread waits for a reply before it looks at the clock again
// (the end of the run, calls that are late).
constexpr int kWaitMs = 20;

// CPUs this process may run on (a taskset narrows them).
int UsableCpus() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Shared by the client threads of one run.
struct Run {
  // The expectation points into this very object and the options and calls are held by reference,
  // so a Run must stay in place and both must outlive it.
  Run(const LoadOptions& o, const peer::PeerCalls& c) : options(o), calls(c) {
    expectation.kind = o.expect;
    expectation.text = o.expect_text;
    expectation.first = &first_reply;
  }
  const LoadOptions& options;
  const peer::PeerCalls& calls;
  peer::FirstReply first_reply;
  peer::ReplyExpectation expectation;
  // Tickets handed out, including those Claim then turns down, so this can end above the number of
  // calls sent.
  std::atomic<std::uint64_t> issued{0};
  // Zero means that the window has not opened yet.
  std::atomic<std::int64_t> window_start_ns{0};
  double server_cpu_at_start = 0;  // written once, by the thread that opens the window
  std::atomic<bool> stopping{false};
  std::atomic<bool> failed{false};
  std::mutex mu;  // guards the fields below
  std::string failure;
  std::vector<std::string> error_samples;

  // Claims the next call: false when no more are to be sent. `measured`
  // tells whether the call counts.
  bool Claim(bool& measured) {
    if (stopping.load(std::memory_order_relaxed)) return false;
    // With warmup 100 and calls 1000, tickets 0 to 99 are warm-up, 100 to 1099 are measured, and
    // ticket 1100 stops the run. The atomic increment gives each ticket to one thread, so the
    // total is exact without a lock.
    const std::uint64_t ticket = issued.fetch_add(1, std::memory_order_relaxed);
    if (options.calls != 0 && ticket >= options.warmup + options.calls) {
      stopping.store(true, std::memory_order_relaxed);
      return false;
    }
    measured = ticket >= options.warmup;
    if (ticket == options.warmup) {
      server_cpu_at_start = ProcessCpuSeconds(options.server_pid);
      // Stored after the CPU reading with release order, so a thread that loads a nonzero start
      // with acquire order also sees server_cpu_at_start.
      window_start_ns.store(NowNs(), std::memory_order_release);
    }
    if (options.calls == 0 && measured) {
      const std::int64_t start = window_start_ns.load(std::memory_order_relaxed);
      // Another thread can draw a measured ticket before the opening one has stored the start. It
      // then reads 0 and must go on, as the elapsed time would be meaningless.
      if (start != 0 && NowNs() - start >= static_cast<std::int64_t>(options.seconds * 1e9)) {
        stopping.store(true, std::memory_order_relaxed);
        return false;
      }
    }
    return true;
  }

  void NoteError(const std::string& why) {
    std::lock_guard lock(mu);
    if (error_samples.size() < kMaxErrorSamples) error_samples.push_back(why);
  }

  void Fail(const std::string& why) {
    std::lock_guard lock(mu);
    // The first failure is kept, as later ones often follow from it. `stopping` only ends the
    // issuing of calls; `failed` also makes the workers leave without waiting for outstanding
    // replies.
    if (failure.empty()) failure = why;
    failed.store(true);
    stopping.store(true);
  }
};

struct Outstanding {
  std::uint64_t seq;
  std::int64_t sent_ns;
  bool measured;
};

// One socket with its protocol state. epoll holds the address of this object, so it must not move
// while registered; the worker keeps each one behind a unique_ptr.
struct Connection {
  peer::Fd fd;
  peer::ReplyChecker checker{peer::CallKind::kInvoke};
  peer::PeerStreamState stream;
  peer::Bytes in;   // received, not yet checked
  peer::Bytes out;  // to send, not yet accepted by the socket
  // Bytes of `out` before this index are already sent; both are reset together once all is out.
  std::size_t out_begin = 0;
  std::uint64_t next_seq = 1;
  std::vector<Outstanding> outstanding;
  bool want_write = false;
};

// Counters the progress line reads while the threads run.
struct alignas(64) ThreadCounters {
  // The alignment gives each thread's counters their own cache line, so counting in one thread
  // does not slow its neighbours.
  std::atomic<std::uint64_t> completed{0};
  std::atomic<std::uint64_t> errors{0};
};

// One client thread with its own connections. Main runs in that thread, and the public result
// fields are plain because they are read only after it has been joined.
class Worker {
 public:
  Worker(Run& run, int connections, ThreadCounters& counters)
      : run_(run), connection_count_(connections), counters_(counters) {}

  void Main() {
    single_ = connection_count_ == 1;
    if (!single_) epoll_ = peer::Fd(::epoll_create1(EPOLL_CLOEXEC));
    for (int i = 0; i < connection_count_; ++i) {
      auto connection = std::make_unique<Connection>();
      if (!Open(*connection)) return;
      connections_.push_back(std::move(connection));
    }
    // Every connection of this worker is open before its first call goes out, so connecting is not
    // mixed with the initial calls.
    for (auto& connection : connections_) Refill(*connection);
    epoll_event events[64];
    while (!run_.failed.load(std::memory_order_relaxed) && Busy()) {
      if (single_) {
        ServeSingle(*connections_.front());
        ExpireLate();
        continue;
      }
      const int n = ::epoll_wait(epoll_.get(), events, 64, kWaitMs);
      if (n < 0 && errno != EINTR) {
        run_.Fail("epoll_wait failed");
        return;
      }
      for (int i = 0; i < n; ++i) {
        Connection& connection = *static_cast<Connection*>(events[i].data.ptr);
        // Flush may replace the socket of this connection. The Connection object stays the same,
        // so the pointer remains good, and the receive below does not block on the new socket.
        if (events[i].events & EPOLLOUT) Flush(connection);
        if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) Receive(connection, MSG_DONTWAIT);
      }
      ExpireLate();
    }
  }

  std::vector<std::uint64_t> latencies;
  std::int64_t last_measured_ns = 0;
  std::uint64_t measured_ok = 0;
  std::uint64_t errors = 0;
  std::map<std::string, std::uint64_t> errors_by_kind;

 private:
  // The one connection of this thread: a blocking receive (it gives up
  // after kWaitMs), or a poll while a send waits for room.
  void ServeSingle(Connection& connection) {
    if (!connection.fd.valid()) return;
    if (!connection.want_write) {
      Receive(connection, 0);
      return;
    }
    // A blocking receive would leave the unsent bytes waiting, so both directions are polled until
    // Flush clears want_write.
    pollfd ready{connection.fd.get(), POLLIN | POLLOUT, 0};
    if (::poll(&ready, 1, kWaitMs) <= 0) return;
    if (ready.revents & POLLOUT) Flush(connection);
    if (ready.revents & (POLLIN | POLLERR | POLLHUP)) Receive(connection, MSG_DONTWAIT);
  }

  bool Busy() const {
    if (!run_.stopping.load(std::memory_order_relaxed)) return true;
    // Once stopping, the worker stays only to drain replies still owed. Broken empties
    // `outstanding`, so a closed connection does not hold it here.
    return std::ranges::any_of(connections_, [](const auto& c) { return !c->outstanding.empty(); });
  }

  bool Open(Connection& connection) {
    std::string error;
    connection.fd = peer::ConnectLoopback(run_.options.port, error);
    if (!connection.fd.valid()) {
      run_.Fail(error);
      return false;
    }
    // Serves first opens and reopens alike. A new connection shares no protocol state with the old
    // one, so the checker, the stream state, both buffers and the numbering all start over; a
    // leftover partial reply would spoil the parsing.
    connection.checker = peer::ReplyChecker(run_.options.kind, run_.expectation);
    connection.stream = {};
    connection.in.clear();
    connection.out.clear();
    connection.out_begin = 0;
    connection.next_seq = 1;
    connection.outstanding.clear();
    connection.want_write = false;
    if (single_) {
      // After 20 ms without data, recv fails with EAGAIN, which Receive takes as nothing arrived.
      // The thread thus gets back to ExpireLate and the end-of-run check.
      const timeval wait{0, kWaitMs * 1000};
      ::setsockopt(connection.fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      return true;
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &connection;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, connection.fd.get(), &event);
    return true;
  }

  // Sends calls until the connection has its depth outstanding.
  void Refill(Connection& connection) {
    bool added = false;
    // At depth 4 with 3 calls outstanding, this adds one. New calls are gathered in `out` first
    // and leave together in one Flush.
    while (connection.outstanding.size() < static_cast<std::size_t>(run_.options.depth)) {
      bool measured = false;
      if (!run_.Claim(measured)) break;
      const std::uint64_t seq = connection.next_seq++;
      if (run_.options.kind == peer::CallKind::kInvoke) {
        run_.calls.AppendInvoke(connection.out, seq, connection.stream);
      } else {
        run_.calls.AppendPing(connection.out, seq, connection.stream);
      }
      // The clock starts when the call is queued, so time spent waiting for room in the socket is
      // part of its latency. The entry must exist before Flush, since a failed send counts the
      // outstanding calls as errors.
      connection.outstanding.push_back({seq, NowNs(), measured});
      added = true;
    }
    if (added) Flush(connection);
  }

  void Flush(Connection& connection) {
    while (connection.out_begin < connection.out.size()) {
      // MSG_DONTWAIT is needed because the socket itself is blocking; without it a full send
      // buffer could stall the thread while replies wait to be read.
      const ssize_t n = ::send(connection.fd.get(), connection.out.data() + connection.out_begin,
                               connection.out.size() - connection.out_begin, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        SetWriteInterest(connection, true);
        return;
      }
      if (n <= 0) {
        Broken(connection, "connection broken", "write failed");
        return;
      }
      connection.out_begin += static_cast<std::size_t>(n);
    }
    connection.out.clear();
    connection.out_begin = 0;
    SetWriteInterest(connection, false);
  }

  void SetWriteInterest(Connection& connection, bool on) {
    // Flush comes here after each complete send, so the usual case of no change must cost no
    // system call.
    if (connection.want_write == on) return;
    connection.want_write = on;
    // No epoll instance exists in this mode; ServeSingle looks at the flag instead.
    if (single_) return;
    epoll_event event{};
    event.events = on ? EPOLLIN | EPOLLOUT : EPOLLIN;
    event.data.ptr = &connection;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, connection.fd.get(), &event);
  }

  // One receive (`flags` MSG_DONTWAIT, or 0 to block), then every whole
  // reply it completed is checked and matched to its call.
  void Receive(Connection& connection, int flags) {
    std::uint8_t buffer[16384];
    const ssize_t n = ::recv(connection.fd.get(), buffer, sizeof buffer, flags);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      Broken(connection, "connection broken", n == 0 ? "the function closed the connection" : "read failed");
      return;
    }
    // Read once, before any parsing, so all replies of this receive share one arrival time and the
    // cost of checking them is not added to their latency.
    const std::int64_t now = NowNs();
    connection.in.insert(connection.in.end(), buffer, buffer + n);
    std::size_t begin = 0;
    for (;;) {
      std::size_t used = 0;
      std::uint64_t seq = 0;
      std::string why;
      const auto result = connection.checker.Next(std::span(connection.in).subspan(begin), used, seq, why);
      // Progress is kept even when more bytes are needed: what the checker used is dropped below,
      // and the rest waits in `in` for the next receive.
      begin += used;
      if (result == peer::ReplyChecker::Result::kNeedMore) break;
      if (result == peer::ReplyChecker::Result::kMismatch) {
        Broken(connection, KindOf(why), why);
        // Broken has cleared `in` and may have reopened the connection, so `begin` no longer means
        // anything and nothing more may be touched here.
        return;
      }
      // Replies are accepted in any order. The search is linear over at most `depth` entries.
      const auto found = std::ranges::find(connection.outstanding, seq, &Outstanding::seq);
      if (found == connection.outstanding.end()) {
        Broken(connection, "malformed reply",
               "reply with Seq " + std::to_string(seq) + ", which no outstanding call has");
        return;
      }
      if (result == peer::ReplyChecker::Result::kWrongReply) {
        // Answered, but not as expected: an error of its kind, and the
        // connection goes on.
        Count(KindOf(why), 1, why);
      } else if (found->measured) {
        latencies.push_back(static_cast<std::uint64_t>(now - found->sent_ns));
        // Only correct measured replies move the end of the window; warm-up calls and wrong
        // replies leave it alone.
        last_measured_ns = now;
        ++measured_ok;
      }
      *found = connection.outstanding.back();
      // The last entry was copied over the answered one, so dropping the last completes the
      // removal: Seqs 5, 6, 7 with 5 answered become 7, 6. Order is free because lookup is by Seq.
      connection.outstanding.pop_back();
      counters_.completed.fetch_add(1, std::memory_order_relaxed);
    }
    // Must come before Refill, which can end in Broken and clear `in`, leaving `begin` past its
    // end.
    connection.in.erase(connection.in.begin(), connection.in.begin() + static_cast<std::ptrdiff_t>(begin));
    Refill(connection);
  }

  // The kind a reason is counted under.
  static std::string KindOf(const std::string& why) {
    for (const char* kind : {"error record", "reply differs", "error reply"}) {
      // rfind from position 0 matches only at the start, so this is a prefix test; a reason may
      // carry details after its kind.
      if (why.rfind(kind, 0) == 0) return kind;
    }
    return "malformed reply";
  }

  // Adds `count` errors but at most one sample text, so a connection lost with many calls does not
  // fill the samples. Errors count during warm-up too.
  void Count(const std::string& kind, std::uint64_t count, const std::string& why) {
    errors += count;
    errors_by_kind[kind] += count;
    counters_.errors.fetch_add(count, std::memory_order_relaxed);
    run_.NoteError(why);
  }

  // Every outstanding call of a broken connection is an error; the
  // connection is opened afresh and the run goes on.
  void Broken(Connection& connection, const std::string& kind, const std::string& why) {
    // Eight outstanding calls make eight errors; an idle connection that breaks still makes one,
    // so the break does not go unnoticed.
    Count(kind, std::max<std::size_t>(connection.outstanding.size(), 1), why);
    // Deregistered while the descriptor is still open, since reset gives it up.
    if (!single_) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection.fd.get(), nullptr);
    connection.fd.reset();
    connection.outstanding.clear();
    if (run_.stopping.load()) return;
    // A failed Open has already ended the run through Fail. Refill claims new tickets; the lost
    // calls are not sent again.
    if (Open(connection)) Refill(connection);
  }

  void ExpireLate() {
    // Checked after each wait, so on an idle connection a late call is noticed up to about kWaitMs
    // past its timeout.
    const std::int64_t limit = NowNs() - std::chrono::nanoseconds(run_.options.timeout).count();
    for (auto& connection : connections_) {
      if (!connection->fd.valid()) continue;
      for (const Outstanding& call : connection->outstanding) {
        if (call.sent_ns < limit) {
          Broken(*connection, "timeout",
                 "no reply to Seq " + std::to_string(call.seq) + " within " +
                     std::to_string(run_.options.timeout.count()) + " ms");
          // Broken has emptied, and perhaps refilled, the vector this loop walks, so its iterators
          // are dead. The other calls were counted with this one.
          break;
        }
      }
    }
  }

  Run& run_;
  int connection_count_;
  ThreadCounters& counters_;
  bool single_ = false;  // one connection: blocking receives, no epoll
  peer::Fd epoll_;
  std::vector<std::unique_ptr<Connection>> connections_;
};

double Microseconds(std::uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

}  // namespace

// User plus system time of a process, in seconds since it began. It gives 0 when there is no pid
// or the entry cannot be read, so callers work with the difference of two readings.
double ProcessCpuSeconds(int pid) {
  if (pid <= 0) return 0;
  std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (file == nullptr) return 0;
  char text[1024];
  const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[n] = '\0';
  // The command name in parentheses may hold spaces; the fields after its
  // closing parenthesis are the state (3rd field) onwards, utime and stime
  // being the 14th and 15th.
  const char* at = std::strrchr(text, ')');
  if (at == nullptr) return 0;
  unsigned long long user = 0, system = 0;
  // Eleven fields are skipped, the 3rd to the 13th. Suppressed conversions do not add to sscanf's
  // result, so 2 means that both times were read.
  if (std::sscanf(at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
    return 0;
  // The kernel reports clock ticks: 250 ticks at 100 per second are 2.5 seconds.
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Sorts the caller's vector in place. With no samples the summary keeps its defaults, as there is
// no last element to read.
LatencySummary Summarise(std::vector<std::uint64_t>& latencies) {
  LatencySummary summary;
  summary.count = latencies.size();
  if (latencies.empty()) return summary;
  std::ranges::sort(latencies);
  const auto rank = [&](double p) {
    // Nearest rank, counted from 1: of five samples p50 gives ceil(2.5) = 3, the middle one, and
    // p99 gives ceil(4.95) = 5, the largest. No values are interpolated.
    const auto r = static_cast<std::size_t>(std::ceil(p * static_cast<double>(latencies.size())));
    return Microseconds(latencies[std::clamp<std::size_t>(r, 1, latencies.size()) - 1]);
  };
  summary.p50_us = rank(0.50);
  summary.p90_us = rank(0.90);
  summary.p99_us = rank(0.99);
  summary.p999_us = rank(0.999);
  summary.max_us = Microseconds(latencies.back());
  return summary;
}

namespace {

// What every Invoke of a load carries.
peer::InvokeArguments LoadInvoke(std::size_t payload_bytes, const std::optional<std::string>& payload = {}) {
  peer::InvokeArguments invoke;
  invoke.payload = R"({"name":"bench"})";
  if (payload) {
    // A given payload wins over a requested size.
    invoke.payload = *payload;
  } else if (payload_bytes > invoke.payload.size()) {  // {"name":"xxx..."} of exactly that size
    // The JSON around the name takes 11 bytes, so a size of 200 gets 189 letters. The default is
    // 16 bytes long, so the subtraction cannot wrap; sizes up to 16 keep the default.
    invoke.payload = R"({"name":")" + std::string(payload_bytes - 11, 'x') + R"("})";
  }
  invoke.request_id = "fnbench-request";
  // One hour ahead, fixed when the arguments are built and shared by all calls made from them.
  invoke.deadline_seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                                .count();
  invoke.function_arn = "arn:fnbench:function:hello";
  return invoke;
}

std::size_t CountBytes(std::size_t count) {
  peer::Bytes bytes;
  peer::AppendUint(bytes, count);
  return bytes.size();
}

}  // namespace

std::size_t LargestPayloadBytes() {
  // The body grows with the payload byte for byte, and with its count's
  // width: measured once with a small payload, then solved for the limit,
  // where the count takes its width at 2^30.
  constexpr std::size_t kProbe = 200;
  // Leaves the part of the body that does not depend on the payload: a body of 500 bytes with a
  // 2-byte count would give 298.
  const std::size_t rest =
      peer::PeerCalls(LoadInvoke(kProbe)).invoke_body_bytes() - kProbe - CountBytes(kProbe);
  return peer::kMaxMessageBody - rest - CountBytes(peer::kMaxMessageBody);
}

std::string ErrorsByKind(const std::map<std::string, std::uint64_t>& errors) {
  std::vector<std::pair<std::string, std::uint64_t>> sorted(errors.begin(), errors.end());
  // Most frequent first. The map delivers kinds in alphabetical order and the sort is stable, so
  // equal counts stay alphabetical: "reply differs 7, error reply 2, timeout 2".
  std::ranges::stable_sort(sorted, [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string text;
  for (const auto& [kind, count] : sorted) {
    if (!text.empty()) text += ", ";
    text += kind + " " + std::to_string(count);
  }
  return text;
}

LoadResult RunLoad(const LoadOptions& options) {
  LoadResult result;
  const peer::PeerCalls calls(LoadInvoke(options.payload_bytes, options.payload));
  Run run(options, calls);

  const int connections = std::max(1, options.connections);
  // There are never more threads than connections, so each worker has at least one and ServeSingle
  // can rely on front().
  const int thread_count = std::clamp(options.threads > 0 ? options.threads : UsableCpus(), 1, connections);
  // Sized once, before the workers take references to its elements.
  std::vector<ThreadCounters> counters(static_cast<std::size_t>(thread_count));
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < thread_count; ++t) {
    // The remainder goes to the first threads: 10 connections on 4 threads are split 3, 3, 2, 2.
    const int share = connections / thread_count + (t < connections % thread_count ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(run, share, counters[static_cast<std::size_t>(t)]));
  }
  std::vector<std::thread> threads;
  for (auto& worker : workers) threads.emplace_back([&worker] { worker->Main(); });

  std::atomic<bool> done{false};
  std::thread progress;
  if (options.progress && ::isatty(STDERR_FILENO)) {
    progress = std::thread([&] {
      const auto start = Clock::now();
      while (!done.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        std::uint64_t completed = 0, errors = 0;
        for (auto& c : counters) {
          completed += c.completed.load(std::memory_order_relaxed);
          errors += c.errors.load(std::memory_order_relaxed);
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        std::fprintf(stderr, "\r  %llu calls, %llu errors, %.0f calls/s   ",
                     static_cast<unsigned long long>(completed), static_cast<unsigned long long>(errors),
                     elapsed > 0 ? static_cast<double>(completed) / elapsed : 0);
      }
      std::fprintf(stderr, "\r%60s\r", "");
    });
  }
  for (auto& thread : threads) thread.join();
  // Read as soon as the workers are done, before waiting for the progress thread, whose sleep of
  // up to 250 ms would otherwise fall into the CPU reading. If the window never opened there is no
  // starting value to subtract.
  if (options.server_pid > 0 && run.window_start_ns.load(std::memory_order_acquire) != 0) {
    result.server_cpu_seconds =
        std::max(0.0, ProcessCpuSeconds(options.server_pid) - run.server_cpu_at_start);
  }
  done.store(true);
  if (progress.joinable()) progress.join();

  std::int64_t last = 0;
  for (auto& worker : workers) {
    result.calls += worker->measured_ok;
    result.errors += worker->errors;
    for (const auto& [kind, count] : worker->errors_by_kind) result.errors_by_kind[kind] += count;
    last = std::max(last, worker->last_measured_ns);
    result.latencies_ns.insert(result.latencies_ns.end(), worker->latencies.begin(), worker->latencies.end());
  }
  const std::int64_t start = run.window_start_ns.load();
  // From the opening of the window to the last correct measured reply, so draining errors at the
  // end does not stretch it. Without such a reply the duration is 0, which anyone dividing by it
  // must expect.
  result.seconds = start != 0 && last > start ? static_cast<double>(last - start) / 1e9 : 0;
  result.failure = run.failure;
  result.error_samples = run.error_samples;
  return result;
}

}  // namespace fnbench
