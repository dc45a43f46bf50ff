#pragma once

// The load generator: C connections with D calls outstanding on each, for a
// number of calls or a number of seconds after a warm-up, every reply fully
// checked and every measured call's latency recorded.
//
// The connections are spread over the client threads. At load the generator
// is mostly loopback TCP in the kernel (a send and a receive per batch of
// calls), so it needs about as many CPUs as the server it drives: by default
// it takes one thread per usable CPU. A thread that owns a single connection
// waits in a blocking receive rather than in epoll, one system call per
// reply instead of two, so sequential round trips carry no extra wake-up.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "peer/reply_checker.h"

namespace fnbench {

struct LoadOptions {
  std::uint16_t port = 0;
  int connections = 1;
  int depth = 1;                            // calls outstanding per connection
  std::uint64_t calls = 0;                  // measured calls; 0 means run for `seconds`
  double seconds = 0;                       // used when calls is 0
  std::uint64_t warmup = 1000;              // calls checked but not measured, before the measured ones
  std::chrono::milliseconds timeout{5000};  // a reply later than this is an error
  int threads = 0;  // client threads; 0 picks one per usable CPU, at most one per connection
  peer::CallKind kind = peer::CallKind::kInvoke;
  std::size_t payload_bytes = 0;  // an Invoke's payload: a JSON text of this size; 0 for the short default
  std::optional<std::string> payload;  // the event as given, in place of the generated one
  // What each Invoke reply must be: the greeting by default.
  peer::ReplyExpectation::Kind expect = peer::ReplyExpectation::Kind::kText;
  std::string expect_text{peer::kHelloPayload};
  bool progress = false;  // a progress line on stderr
  int server_pid = 0;     // when set, the server's CPU time over the measured calls is read
};

struct LatencySummary {
  std::uint64_t count = 0;
  double p50_us = 0, p90_us = 0, p99_us = 0, p999_us = 0, max_us = 0;
};

struct LoadResult {
  std::uint64_t calls = 0;                  // measured calls answered correctly
  std::uint64_t errors = 0;                 // calls answered wrongly, not at all, or too late
  double seconds = 0;                       // from the first measured call to the last measured reply
  std::vector<std::uint64_t> latencies_ns;  // one per measured call
  std::vector<std::string> error_samples;   // the first few reasons
  std::map<std::string, std::uint64_t> errors_by_kind;  // "timeout", "error record", ...: adds up to errors
  std::string failure;                                  // set when the run could not be carried out at all
  double server_cpu_seconds = 0;  // user and system, from the first measured call to the end

  double CallsPerSecond() const { return seconds > 0 ? static_cast<double>(calls) / seconds : 0; }
  double ServerCpuUsPerCall() const {
    return calls > 0 ? server_cpu_seconds * 1e6 / static_cast<double>(calls) : 0;
  }
};

LoadResult RunLoad(const LoadOptions& options);

// The largest payload_bytes whose Invoke still fits a message: past it the
// function refuses every call for its length.
std::size_t LargestPayloadBytes();

// "error record 3, timeout 1": the errors by kind, most first.
std::string ErrorsByKind(const std::map<std::string, std::uint64_t>& errors);

// User and system CPU seconds the process has used so far; 0 when unknown.
double ProcessCpuSeconds(int pid);

// Exact nearest-rank percentiles of all the latencies (sorts them).
LatencySummary Summarise(std::vector<std::uint64_t>& latencies_ns);

}  // namespace fnbench
