#pragma once

// Starting the servers that fnbench measures, and the probes it runs on
// them: cold start, memory, and one workload against two servers in
// alternating rounds.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fnbench/load.h"
#include "peer/process.h"

namespace fnbench {

struct ServerUnderTest {
  std::string name;  // "function" or "limit"
  std::vector<std::string> argv;
};

// Starts the server on a free port and waits until it accepts.
std::optional<peer::ChildProcess> StartServer(const ServerUnderTest& server, std::string& error);

// Connects, makes one Ping call and checks its reply; the connection stays
// open in the result. Blocks for at most `timeout`.
peer::Fd PingOnce(std::uint16_t port, std::chrono::milliseconds timeout, std::string& error);

// Milliseconds from starting the process until the reply to its first Ping
// has been read, one sample.
std::optional<double> ColdStartMs(const ServerUnderTest& server, std::string& error);

struct MemoryFigures {
  long idle_kib = 0;              // right after the first Ping, its connection open
  long after_10k_kib = 0;         // after 10,000 invokes
  long after_100k_kib = 0;        // after 100,000 invokes
  double per_connection_kib = 0;  // per idle open connection
  int connections = 0;            // how many were held open for that
};

std::optional<MemoryFigures> MeasureMemory(const ServerUnderTest& server, int idle_connections,
                                           std::string& error);

struct Comparison {
  LoadResult function;  // pooled over the rounds
  LoadResult limit;
  std::vector<double> function_round_rates;  // calls/s of each round, in order
  std::vector<double> limit_round_rates;
};

// Runs the workload against each server in turn, `rounds` times, each time
// on a freshly started process, and pools the results per server.
std::optional<Comparison> Compare(const ServerUnderTest& function, const ServerUnderTest& limit,
                                  const LoadOptions& workload, int rounds, std::string& error);

}  // namespace fnbench
