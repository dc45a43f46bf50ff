/*
 * Starts server processes and measures them over loopback: the time to the first answered Ping,
 * resident memory after load and with idle connections, and the throughput of two servers in
 * alternation. PingOnce is the basic probe, with ReadReply feeding received bytes to the checker.
 * StartUntilPinged repeats it against a new process and serves both the cold start and the memory
 * measurement. Compare waits with StartServer for the port to accept instead, and leaves the calls
 * to RunLoad. A failure gives an empty result, with the reason in `error`.
 */
#include "fnbench/servers.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <thread>

#include "peer/calls.h"

namespace fnbench {
namespace {

using namespace std::chrono_literals;

// Reads from `fd` until one whole reply has passed the checker.
bool ReadReply(int fd, peer::ReplyChecker& checker, peer::Bytes& in, std::string& error) {
  std::uint8_t buffer[4096];
  for (;;) {
    std::size_t used = 0;
    std::uint64_t seq = 0;
    const auto result = checker.Next(in, used, seq, error);
    // Consumed bytes are dropped before the result is looked at, so the next pass offers the
    // checker only what it has not used yet, followed by what recv adds.
    in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(used));
    if (result == peer::ReplyChecker::Result::kReply) return true;
    if (result == peer::ReplyChecker::Result::kMismatch ||
        result == peer::ReplyChecker::Result::kWrongReply) {
      return false;
    }
    // Reached when the checker reports neither a reply nor a mismatch, so it needs more bytes. The
    // receive timeout that PingOnce sets makes recv return -1 here when nothing arrives.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      error = n == 0 ? "the server closed the connection" : "no reply in time";
      return false;
    }
    in.insert(in.end(), buffer, buffer + n);
  }
}

// Built at the first use and shared from then on; what belongs to one connection stays with the
// caller, in its PeerStreamState.
const peer::PeerCalls& Calls() {
  static const peer::PeerCalls calls{peer::InvokeArguments{}};
  return calls;
}

// Adds one round to a server's totals. Calls and seconds are summed separately, so the pooled rate
// is weighted by time: 1000 calls in 1 s and 1000 in 3 s give 2000 / 4 = 500 calls/s, not the mean
// of the two rates. The latencies are appended unsorted, and at most five error samples are kept.
void Pool(LoadResult& into, LoadResult&& round) {
  into.calls += round.calls;
  into.errors += round.errors;
  into.seconds += round.seconds;
  into.server_cpu_seconds += round.server_cpu_seconds;
  for (const auto& [kind, count] : round.errors_by_kind) into.errors_by_kind[kind] += count;
  into.latencies_ns.insert(into.latencies_ns.end(), round.latencies_ns.begin(), round.latencies_ns.end());
  for (auto& sample : round.error_samples) {
    if (into.error_samples.size() < 5) into.error_samples.push_back(std::move(sample));
  }
}

}  // namespace

std::optional<peer::ChildProcess> StartServer(const ServerUnderTest& server, std::string& error) {
  const auto port = peer::FreeLoopbackPort(error);
  if (!port) return std::nullopt;
  auto child = peer::ChildProcess::Start(server.argv, *port, error);
  if (!child) return std::nullopt;
  if (!peer::WaitUntilAccepting(*child, 10s, error)) return std::nullopt;
  return child;
}

peer::Fd PingOnce(std::uint16_t port, std::chrono::milliseconds timeout, std::string& error) {
  peer::Fd fd = peer::ConnectLoopback(port, error);
  if (!fd.valid()) return fd;
  timeval limit{};
  // tv_usec has to stay below one million, so whole seconds are split off: 1500 ms becomes 1 s and
  // 500000 us.
  limit.tv_sec = timeout.count() / 1000;
  limit.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  peer::Bytes call;
  peer::PeerStreamState state;
  Calls().AppendPing(call, 1, state);
  if (!peer::WriteAll(fd.get(), call, error)) return peer::Fd();
  peer::ReplyChecker checker(peer::CallKind::kPing);
  peer::Bytes in;
  if (!ReadReply(fd.get(), checker, in, error)) return peer::Fd();
  return fd;
}

namespace {

// A server just started, with the connection whose Ping it answered first.
struct PingedServer {
  peer::ChildProcess child;
  peer::Fd connection;
  std::chrono::steady_clock::time_point started;   // just before the spawn
  std::chrono::steady_clock::time_point answered;  // the first Ping reply read
};

// Starts the server and tries to connect and Ping again and again, 50 us
// apart, until a Ping is answered: the connection that got in is the one
// that makes the call, so the server sees nothing but that connection.
std::optional<PingedServer> StartUntilPinged(const ServerUnderTest& server, std::string& error) {
  const auto port = peer::FreeLoopbackPort(error);
  if (!port) return std::nullopt;
  // With the default timer slack of 50 us each sleep would last twice as
  // long, and a sample could include most of an extra sleep.
  ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  PingedServer pinged;
  pinged.started = std::chrono::steady_clock::now();
  auto child = peer::ChildProcess::Start(server.argv, *port, error);
  if (!child) return std::nullopt;
  pinged.child = std::move(*child);
  for (;;) {
    std::string connect_error;
    // Failed attempts are normal while the server starts, so their text goes to connect_error and
    // reaches the caller only when the time runs out.
    pinged.connection = PingOnce(*port, 5s, connect_error);
    if (pinged.connection.valid()) break;
    std::string status;
    // Asked after each failed attempt, so that a server that exits early is reported with its
    // status at once and not after 10 s.
    if (!pinged.child.Running(&status)) {
      error = server.name + " " + status + " before answering a Ping";
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() - pinged.started > 10s) {
      error = server.name + " did not answer a Ping within 10 s: " + connect_error;
      return std::nullopt;
    }
    std::this_thread::sleep_for(50us);
  }
  pinged.answered = std::chrono::steady_clock::now();
  return pinged;
}

}  // namespace

// The sample covers the process start, the failed attempts with their sleeps, and the round trip
// of the Ping that got through.
std::optional<double> ColdStartMs(const ServerUnderTest& server, std::string& error) {
  const auto pinged = StartUntilPinged(server, error);
  if (!pinged) return std::nullopt;
  return std::chrono::duration<double, std::milli>(pinged->answered - pinged->started).count();
}

std::optional<MemoryFigures> MeasureMemory(const ServerUnderTest& server, int idle_connections,
                                           std::string& error) {
  // Each idle connection takes a descriptor in this process; the 256 on top leave room for the
  // other files it has open.
  peer::RaiseFileLimit(static_cast<std::uint64_t>(idle_connections) + 256);
  // Idle is the state right after the first Ping, its connection still
  // open: what a platform leaves between the cold start and the first call.
  auto pinged = StartUntilPinged(server, error);
  if (!pinged) return std::nullopt;
  peer::ChildProcess* const child = &pinged->child;
  const auto settle = [] { std::this_thread::sleep_for(200ms); };
  const auto rss = [&](long& into) {
    const auto kib = peer::ResidentKiB(child->pid());
    if (!kib) error = "cannot read the memory use of " + server.name;
    into = kib.value_or(0);
    return kib.has_value();
  };
  MemoryFigures figures;
  if (!rss(figures.idle_kib)) return std::nullopt;

  LoadOptions load;
  load.port = child->port();
  load.connections = 4;
  load.depth = 4;
  // Warm-up calls would reach the server without being counted. With none, the two runs on the
  // same process add up to 10,000 and then 10,000 + 90,000 = 100,000 invokes.
  load.warmup = 0;
  for (const auto& [calls, into] :
       {std::pair{10000, &figures.after_10k_kib}, std::pair{90000, &figures.after_100k_kib}}) {
    load.calls = static_cast<std::uint64_t>(calls);
    const LoadResult result = RunLoad(load);
    if (!result.failure.empty() || result.errors != 0) {
      error = server.name +
              ": invokes failed: " + (result.failure.empty() ? result.error_samples.front() : result.failure);
      return std::nullopt;
    }
    settle();
    if (!rss(*into)) return std::nullopt;
  }

  // The baseline is read anew after the load, so that memory the load left behind is in both
  // readings. The connection of the first Ping is open in both as well and cancels out.
  long before = 0, after = 0;
  if (!rss(before)) return std::nullopt;
  // Holds the connections until the second reading; they have to be open at that moment to be
  // counted.
  std::vector<peer::Fd> open;
  open.reserve(static_cast<std::size_t>(idle_connections));
  for (int i = 0; i < idle_connections; ++i) {
    peer::Fd fd = PingOnce(child->port(), 5s, error);
    if (!fd.valid()) {
      error = server.name + ": connection " + std::to_string(i + 1) + ": " + error;
      return std::nullopt;
    }
    open.push_back(std::move(fd));
  }
  settle();
  if (!rss(after)) return std::nullopt;
  figures.connections = idle_connections;
  // For example, 20000 KiB before and 22000 KiB after with 100 connections give 20 KiB each.
  // idle_connections is the divisor, so it has to be above 0.
  figures.per_connection_kib = static_cast<double>(after - before) / idle_connections;
  return figures;
}

std::optional<Comparison> Compare(const ServerUnderTest& function, const ServerUnderTest& limit,
                                  const LoadOptions& workload, int rounds, std::string& error) {
  Comparison comparison;
  for (int round = 0; round < rounds; ++round) {
    // Swap the order every round so that drift of the machine falls on both.
    const bool function_first = round % 2 == 0;
    for (int turn = 0; turn < 2; ++turn) {
      // In round 0 turn 0 is the function and turn 1 the limit; in round 1 it is the other way
      // round, which gives the order function, limit, limit, function.
      const bool is_function = (turn == 0) == function_first;
      const ServerUnderTest& server = is_function ? function : limit;
      auto child = StartServer(server, error);
      if (!child) return std::nullopt;
      LoadOptions options = workload;
      options.port = child->port();
      options.server_pid = child->pid();
      LoadResult result = RunLoad(options);
      if (!result.failure.empty()) {
        error = server.name + ": " + result.failure;
        return std::nullopt;
      }
      std::string status;
      // Calls that failed do not end the comparison, they are pooled as errors; a server that has
      // exited does end it.
      if (!child->Running(&status)) {
        error = server.name + " " + status + " during the run";
        return std::nullopt;
      }
      (is_function ? comparison.function_round_rates : comparison.limit_round_rates)
          .push_back(result.CallsPerSecond());
      // Comes after the round's rate has been read, because Pool may move parts out of the result.
      Pool(is_function ? comparison.function : comparison.limit, std::move(result));
    }
  }
  return comparison;
}

}  // namespace fnbench
