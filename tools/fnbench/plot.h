#pragma once

// Pictures of a report, drawn by gnuplot as SVG files: for each workload the
// latency distribution of every server (percentile against latency, both on
// log scales, so that the tail shows), and the calls/s of each round.

#include <cstdint>
#include <string>
#include <vector>

namespace fnbench {

struct ServerRun {
  std::string name;                                // "function", "limit"
  const std::vector<std::uint64_t>* latencies_ns;  // sorted
  std::vector<double> round_rates;                 // calls/s of each round
};

struct WorkloadRuns {
  std::string label;  // "1x1": a part of file names
  std::string title;  // "1 connection x 1 outstanding"
  std::vector<ServerRun> servers;
};

// Writes into `dir` (made when missing) latency-<label>.svg for each
// workload and rounds.svg, with the data files and the gnuplot script they
// were drawn from. Empty, or why the pictures could not be made.
std::string WritePlots(const std::string& dir, const std::vector<WorkloadRuns>& workloads);

}  // namespace fnbench
