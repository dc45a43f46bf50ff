/*
 * Turns latencies and round rates into data files and one gnuplot script, then has gnuplot draw
 * the SVG pictures from them. WritePlots extends the script while it writes the data files the
 * script names: first a latency picture for each workload, then the rounds of the workloads side
 * by side in one image. gnuplot starts after the files are written and closed, with the output
 * directory as its working directory. Errors come back as text, and an empty string means success.
 */
#include "fnbench/plot.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "fnrt/base/system_error_text.h"

extern char** environ;

namespace fnbench {

namespace {

// The percentile axis counts nines: y = -log10(1 - p), so 50 % stands at
// 0.3, 90 % at 1, 99 % at 2, and each further nine one step higher.
constexpr char kNinesTics[] =
    "set ytics (\"0\" 0, \"50\" 0.30103, \"90\" 1, \"99\" 2, \"99.9\" 3, \"99.99\" 4, \"99.999\" 5, "
    "\"99.9999\" 6)\n";

// Points of the distribution of `sorted`, evenly spaced in nines, up to the
// largest latency: "latency_us nines" a line.
void WriteDistribution(const std::vector<std::uint64_t>& sorted, const std::filesystem::path& path) {
  // Opening comes before the empty check, so the file named in the script exists even when there
  // are no latencies.
  std::ofstream out(path);
  if (sorted.empty()) return;
  const double n = static_cast<double>(sorted.size());
  const double top = std::log10(n);
  // The step fixes the number of points per nine, whatever the sample count. With 1000 latencies
  // top is 3, so about 300 points are written; near nines = 1, p is about 0.9 and the index about
  // 900.
  for (double nines = 0; nines < top; nines += 0.01) {
    const double p = 1 - std::pow(10, -nines);
    const auto index = std::min(sorted.size() - 1, static_cast<std::size_t>(p * n));
    out << static_cast<double>(sorted[index]) / 1000 << ' ' << nines << '\n';
  }
  // The loop stops short of top, so the largest latency gets a point of its own. For a single
  // latency top is 0 and this is the only line.
  out << static_cast<double>(sorted.back()) / 1000 << ' ' << top << '\n';
}

// Runs gnuplot on `script` in `dir`, so that the script names its files
// relative to it and nothing of the path given on the command line reaches
// gnuplot's own language.
std::string RunGnuplot(const std::filesystem::path& dir, const std::string& script) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::string program = "gnuplot", argument = script;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so errno is not consulted.
  const int failure = ::posix_spawnp(&pid, "gnuplot", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failure != 0) {
    return "cannot run gnuplot (" + fnrt::base::SystemErrorText(failure) +
           "; scripts/deps.sh installs gnuplot-nox)";
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "gnuplot failed on " + (dir / script).string();
  return "";
}

}  // namespace

std::string WritePlots(const std::string& dir_text, const std::vector<WorkloadRuns>& workloads) {
  const std::filesystem::path dir(dir_text);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return "cannot make " + dir_text + ": " + ec.message();

  std::ofstream gp(dir / "plots.gp");
  gp << "set terminal svg size 800,480 dynamic font \"sans,12\" background rgb \"white\"\n"
     << "set grid\nset key bottom right\n";
  for (const WorkloadRuns& workload : workloads) {
    gp << "set output \"latency-" << workload.label << ".svg\"\n"
       << "set title \"Round-trip latency, " << workload.title << "\"\n"
       << "set logscale x\nset xlabel \"latency (us)\"\nset ylabel \"percentile\"\n"
       << kNinesTics << "set yrange [0:*]\nplot ";
    const char* separator = "";
    for (const ServerRun& server : workload.servers) {
      const std::string data = "latency-" + workload.label + "-" + server.name + ".dat";
      WriteDistribution(*server.latencies_ns, dir / data);
      gp << separator << '"' << data << "\" using 1:2 with lines lw 2 title \"" << server.name << '"';
      separator = ", ";
    }
    // gnuplot keeps a setting until it is changed, so the log axis is taken back here: the round
    // pictures need a linear one.
    gp << "\nunset logscale x\n";
  }

  gp << "set terminal svg size " << 500 * workloads.size()
     << ",480 dynamic font \"sans,12\" background rgb \"white\"\n"
     << "set output \"rounds.svg\"\nset ytics auto\nset yrange [0:*]\nset xtics 1\nset key bottom right\n"
     << "set multiplot layout 1," << workloads.size() << " title \"Calls/s of each round\"\n";
  for (const WorkloadRuns& workload : workloads) {
    const std::string data = "rounds-" + workload.label + ".dat";
    std::ofstream out(dir / data);
    std::size_t rounds = 0;
    for (const ServerRun& server : workload.servers) rounds = std::max(rounds, server.round_rates.size());
    for (std::size_t round = 0; round < rounds; ++round) {
      out << round + 1;
      for (const ServerRun& server : workload.servers) {
        // A server with fewer rounds gets NAN, which holds its column in place and draws no point.
        // Rates {5, 6} and {7} give the rows "1 5 7" and "2 6 nan".
        out << ' ' << (round < server.round_rates.size() ? server.round_rates[round] : NAN);
      }
      out << '\n';
    }
    gp << "set title \"" << workload.title << "\"\nset xlabel \"round\"\nset ylabel \"calls/s\"\n"
       << "set xrange [0.5:" << rounds + 0.5 << "]\nplot ";
    // Column 1 is the round number, so server i stands in column i + 2.
    for (std::size_t i = 0; i < workload.servers.size(); ++i) {
      gp << (i == 0 ? "" : ", ") << '"' << data << "\" using 1:" << i + 2
         << " with linespoints lw 2 pt 7 title \"" << workload.servers[i].name << '"';
    }
    gp << '\n';
  }
  gp << "unset multiplot\n";
  // Closing flushes the script before gnuplot reads it, and the check afterwards also catches a
  // write that failed earlier, since the stream keeps its error state.
  gp.close();
  if (!gp) return "cannot write " + (dir / "plots.gp").string();
  return RunGnuplot(dir, "plots.gp");
}

}  // namespace fnbench
