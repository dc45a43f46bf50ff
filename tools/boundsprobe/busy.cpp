// fnbusyprobe: how a started function answers fresh calls while many
// connections never let their socket empty. Each busy connection keeps
// writing pipelined Invokes as fast as its socket takes them and reads every
// reply; meanwhile a fresh connection makes one Ping about every 50 ms. At
// the end one JSON line reports the fresh Pings' latency (median, p99, max),
// the longest a busy connection went without a reply (the longest over all
// of them) and how many went over 500 ms, and the busy connections' total
// calls/s.
//
//   fnbusyprobe EXECUTABLE [--cpus N] [--seconds S] [--conns C]
//
// --cpus N    the function runs on the first N CPUs this probe may use, and
//             the probe on the others (when there are any); default: all,
//             shared
// --seconds S measured seconds, after a second of warm-up (default: 10)
// --conns C   busy connections (default: 192)
//
// Traffic goes to 127.0.0.1 only.

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer/calls.h"
#include "peer/process.h"
#include "peer/wire.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using peer::Bytes;

constexpr int kDrivers = 4;         // threads sharing the busy connections
constexpr int kCallsPerBurst = 64;  // Invokes in the block each connection writes round and round
constexpr auto kFreshEvery = 50ms;  // pace of the fresh Pings
constexpr auto kFreshLimit = 10s;   // a fresh Ping unanswered by then counts as this slow
constexpr auto kSilentOver = 500ms;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

peer::InvokeArguments BusyInvoke() {
  peer::InvokeArguments invoke;
  invoke.payload = R"({"name":"busy"})";
  invoke.request_id = "busy-request";
  invoke.deadline_seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                                .count();
  invoke.function_arn = "arn:busy:function:hello";
  return invoke;
}

// Counts the value messages (TypeId >= 0) complete in `pending`, dropping
// them and any definitions from its front.
long TakeValues(Bytes& pending, bool& malformed) {
  long values = 0;
  std::size_t used = 0;
  for (;;) {
    const peer::FrameResult frame = peer::NextMessage(std::span(pending).subspan(used));
    if (frame.status == peer::Frame::kMalformed) malformed = true;
    if (frame.status != peer::Frame::kComplete) break;
    peer::WireReader in(frame.body);
    std::int64_t id = -1;
    in.ReadInt(id);
    values += id >= 0 ? 1 : 0;
    used += frame.total;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
  return values;
}

// One busy connection as its driver thread sees it.
struct Busy {
  peer::Fd fd;
  Bytes first;  // definitions and the first burst, once
  std::size_t sent = 0;
  bool past_first = false;
  Bytes pending;
  long values = 0;  // reply messages read; two a call
  Clock::time_point last_reply{};
  Clock::duration longest_gap{};
  bool failed = false;
};

struct Window {
  std::atomic<bool> stop{false};
  Clock::time_point start{};  // set before any driver starts
};

// Writes as much as the socket takes and reads every reply, on each of
// `share`, until the window's end.
void Drive(std::vector<Busy*> share, const Bytes& burst, const Window& window,
           std::atomic<std::uint64_t>& calls_in_window) {
  std::vector<pollfd> polls(share.size());
  for (std::size_t i = 0; i < share.size(); ++i) polls[i] = {share[i]->fd.get(), POLLIN | POLLOUT, 0};
  std::uint8_t chunk[65536];
  while (!window.stop.load(std::memory_order_acquire)) {
    if (::poll(polls.data(), polls.size(), 50) < 0 && errno != EINTR) return;
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < share.size(); ++i) {
      Busy& c = *share[i];
      if (c.failed) continue;
      if (polls[i].revents & POLLOUT) {
        const Bytes& block = c.past_first ? burst : c.first;
        const ssize_t n =
            ::send(c.fd.get(), block.data() + c.sent, block.size() - c.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0 && (c.sent += static_cast<std::size_t>(n)) == block.size()) {
          c.sent = 0;
          c.past_first = true;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) c.failed = true;
      }
      if (polls[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        const ssize_t n = ::recv(c.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) c.failed = true;
        if (n > 0) c.pending.insert(c.pending.end(), chunk, chunk + n);
        const long before = c.values / 2;
        c.values += TakeValues(c.pending, c.failed);
        const long replies = c.values / 2 - before;
        if (replies > 0 && now >= window.start) {
          // A gap is counted from the window's start, not from the warm-up.
          c.longest_gap = std::max(c.longest_gap, now - std::max(c.last_reply, window.start));
          c.last_reply = now;
          calls_in_window.fetch_add(static_cast<std::uint64_t>(replies), std::memory_order_relaxed);
        }
      }
    }
  }
}

// Connects, makes one Ping, reads its reply; how long that took, or nothing
// when it was not answered within kFreshLimit.
std::optional<Clock::duration> FreshPing(std::uint16_t port, const peer::PeerCalls& calls) {
  const Clock::time_point start = Clock::now();
  std::string error;
  peer::Fd fd = peer::ConnectLoopback(port, error);
  if (!fd.valid()) return std::nullopt;
  Bytes call;
  peer::PeerStreamState state;
  calls.AppendPing(call, 1, state);
  if (!peer::WriteAll(fd.get(), call, error)) return std::nullopt;
  Bytes pending;
  long values = 0;
  bool malformed = false;
  std::uint8_t chunk[4096];
  while (values < 2 && !malformed) {
    const auto left = start + kFreshLimit - Clock::now();
    if (left <= Clock::duration::zero()) return std::nullopt;
    pollfd one{fd.get(), POLLIN, 0};
    if (::poll(&one, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count())) <= 0)
      continue;
    const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    pending.insert(pending.end(), chunk, chunk + n);
    values += TakeValues(pending, malformed);
  }
  if (malformed) return std::nullopt;
  return Clock::now() - start;
}

// The first `count` CPUs of `mask`, and the rest.
std::pair<cpu_set_t, cpu_set_t> SplitCpus(const cpu_set_t& mask, int count) {
  cpu_set_t first, rest;
  CPU_ZERO(&first);
  CPU_ZERO(&rest);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &mask)) continue;
    if (taken++ < count) {
      CPU_SET(cpu, &first);
    } else {
      CPU_SET(cpu, &rest);
    }
  }
  return {first, rest};
}

int Usage() {
  std::fprintf(stderr, "usage: fnbusyprobe EXECUTABLE [--cpus N] [--seconds S] [--conns C]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string executable = argv[1];
  int cpus = 0;
  int seconds = 10;
  int conns = 192;
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return Usage();
    const int value = std::atoi(argv[++i]);
    if (value <= 0) return Usage();
    if (flag == "--cpus") {
      cpus = value;
    } else if (flag == "--seconds") {
      seconds = value;
    } else if (flag == "--conns") {
      conns = value;
    } else {
      return Usage();
    }
  }
  peer::RaiseFileLimit(static_cast<std::uint64_t>(conns) + 256);

  std::string error;
  const auto port = peer::FreeLoopbackPort(error);
  if (!port) return std::fprintf(stderr, "fnbusyprobe: %s\n", error.c_str()), 1;
  // The child takes the CPU mask of the thread that starts it: this one,
  // narrowed for the start and then given the CPUs left over.
  cpu_set_t own;
  sched_getaffinity(0, sizeof own, &own);
  const auto [server_cpus, probe_cpus] = SplitCpus(own, cpus > 0 ? cpus : CPU_SETSIZE);
  if (cpus > 0) sched_setaffinity(0, sizeof server_cpus, &server_cpus);
  peer::ChildProcess::Options options;
  options.dies_with_parent = true;
  options.output = peer::ChildProcess::Output::kToStderr;
  auto child = peer::ChildProcess::Start({executable}, *port, options, error);
  if (cpus > 0) sched_setaffinity(0, sizeof own, CPU_COUNT(&probe_cpus) > 0 ? &probe_cpus : &own);
  if (!child || !peer::WaitUntilAccepting(*child, 10s, error))
    return std::fprintf(stderr, "fnbusyprobe: %s\n", error.c_str()), 1;

  const peer::PeerCalls calls{BusyInvoke()};
  Bytes burst;
  peer::PeerStreamState defined;
  calls.AppendInvoke(burst, 1, defined);  // the definitions go out once per connection
  Bytes first = burst;
  burst.clear();
  for (int i = 0; i < kCallsPerBurst; ++i) calls.AppendInvoke(burst, 1, defined);
  first.insert(first.end(), burst.begin(), burst.end());

  std::vector<Busy> busy(static_cast<std::size_t>(conns));
  for (Busy& c : busy) {
    c.fd = peer::ConnectLoopback(*port, error);
    if (!c.fd.valid()) return std::fprintf(stderr, "fnbusyprobe: %s\n", error.c_str()), 1;
    c.first = first;
  }
  Window window;
  window.start = Clock::now() + 1s;  // the warm-up: every connection busy before the measuring starts
  std::atomic<std::uint64_t> calls_in_window{0};
  std::vector<std::thread> drivers;
  for (int d = 0; d < kDrivers; ++d) {
    std::vector<Busy*> share;
    for (std::size_t i = static_cast<std::size_t>(d); i < busy.size(); i += kDrivers)
      share.push_back(&busy[i]);
    drivers.emplace_back(Drive, share, std::cref(burst), std::cref(window), std::ref(calls_in_window));
  }

  std::this_thread::sleep_until(window.start);  // the warm-up
  const Clock::time_point end = window.start + std::chrono::seconds(seconds);
  // Each fresh Ping starts on time, whether or not those before it were
  // answered, so a slow one hides none of the others.
  std::vector<std::optional<Clock::duration>> fresh(static_cast<std::size_t>(seconds * (1s / kFreshEvery)));
  std::vector<std::thread> pingers;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    std::this_thread::sleep_until(window.start + i * kFreshEvery);  // paces the fresh Pings
    pingers.emplace_back([&, i] { fresh[i] = FreshPing(*port, calls); });
  }
  std::this_thread::sleep_until(end);  // the busy connections' measured stretch ends together
  const Clock::time_point stopped = Clock::now();
  const std::uint64_t replies = calls_in_window.load();
  window.stop.store(true, std::memory_order_release);
  for (std::thread& driver : drivers) driver.join();
  for (std::thread& pinger : pingers) pinger.join();
  std::vector<double> fresh_ms;
  int unanswered = 0;
  for (const auto& took : fresh) {
    unanswered += took ? 0 : 1;
    fresh_ms.push_back(Ms(took.value_or(kFreshLimit)));
  }

  Clock::duration longest{};
  int silent = 0;
  int failed = 0;
  for (const Busy& c : busy) {
    // A connection still waiting at the end has been silent since its last reply.
    const Clock::duration gap = std::max(c.longest_gap, stopped - std::max(c.last_reply, window.start));
    longest = std::max(longest, gap);
    silent += gap > kSilentOver ? 1 : 0;
    failed += c.failed ? 1 : 0;
  }
  std::sort(fresh_ms.begin(), fresh_ms.end());
  const auto at = [&](double q) {
    if (fresh_ms.empty()) return -1.0;
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(fresh_ms.size())));
    return fresh_ms[std::clamp<std::size_t>(rank, 1, fresh_ms.size()) - 1];
  };
  const double measured_s = std::chrono::duration<double>(stopped - window.start).count();
  std::printf(
      "{\"conns\":%d,\"cpus\":%d,\"seconds\":%.2f,\"fresh_pings\":%zu,\"fresh_unanswered\":%d,"
      "\"fresh_p50_ms\":%.3f,\"fresh_p99_ms\":%.3f,\"fresh_max_ms\":%.3f,\"busy_longest_gap_ms\":%.1f,"
      "\"busy_silent_over_500ms\":%d,\"busy_failed\":%d,\"calls_per_s\":%.0f}\n",
      conns, cpus > 0 ? cpus : CPU_COUNT(&own), measured_s, fresh_ms.size(), unanswered, at(0.5), at(0.99),
      fresh_ms.empty() ? -1.0 : fresh_ms.back(), Ms(longest), silent, failed,
      static_cast<double>(replies) / measured_s);
  return 0;
}
