// fnbench: load, latency, cold start and memory of a function, measured side
// by side with fnbench-limit, the least a conforming server must do.
//
//   fnbench run --port P [workload options]      load one running server
//   fnbench compare [servers] [workload options]  function and limit, alternating rounds
//   fnbench coldstart [servers] [--repeat R]      exec until the first Ping is answered
//   fnbench memory [servers] [--idle-connections N]
//   fnbench report [servers] [--quick]            all of it, as one table with the targets
//
// Workload options: -c/--connections C, -d/--depth D (outstanding per
// connection), -n/--calls N or -s/--seconds S, --warmup W (calls),
// --timeout-ms T, --threads K (client threads), --ping (Ping instead of
// Invoke), --rounds R (compare). Servers: --function PATH, --limit PATH
// (default: hello-function and fnbench-limit beside fnbench).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/fnbench/load.h"
#include "bench/fnbench/servers.h"

namespace {

using fnbench::LoadOptions;
using fnbench::LoadResult;
using fnbench::ServerUnderTest;

// Returns the exit status 2, so a caller can end with `return Usage(...)`. A wrong command line
// thus stays distinct from status 1, which the commands use for a failed measurement or for calls
// that had errors. The text goes to stderr, which keeps it out of redirected results.
int Usage(const std::string& why) {
  std::fprintf(stderr, "fnbench: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: fnbench run --port P [-c C] [-d D] [-n N | -s S] [--warmup W] [--timeout-ms T] "
               "[--threads K] [--ping]\n"
               "       fnbench compare [--function PATH] [--limit PATH] [--rounds R] [workload options]\n"
               "       fnbench coldstart [--function PATH] [--limit PATH] [--repeat R]\n"
               "       fnbench memory [--function PATH] [--limit PATH] [--idle-connections N]\n"
               "       fnbench report [--function PATH] [--limit PATH] [--quick]\n");
  return 2;
}

// The options after the subcommand: names with values, and bare flags.
class Options {
 public:
  // Fills `values_` from argv[first] on, checking only the form of the arguments. Whether an
  // option belongs to the command is left to OnlyKnown, and whether its value is a number to
  // Number. When an option is repeated, the last value wins.
  bool Parse(int argc, char** argv, int first, std::string& error) {
    static const std::map<std::string, std::string> kShort = {
        {"-c", "--connections"}, {"-d", "--depth"}, {"-n", "--calls"}, {"-s", "--seconds"}, {"-p", "--port"}};
    static const std::vector<std::string> kFlags = {"--ping", "--quick"};
    for (int i = first; i < argc; ++i) {
      std::string name = argv[i];
      // Short names are expanded before anything is stored, so the rest of the program looks up
      // long names only: `-c 8` is stored as `--connections` with the value 8. A short name that
      // is not in the table still lacks the two dashes and is refused just below.
      if (const auto s = kShort.find(name); s != kShort.end()) name = s->second;
      if (name.rfind("--", 0) != 0) {
        error = "unexpected argument " + name;
        return false;
      }
      // Flags must be recognised before the step that takes a value, or `--ping -c 8` would
      // swallow `-c` as the value of `--ping`. A new bare flag therefore has to be added to
      // kFlags.
      if (std::ranges::find(kFlags, name) != kFlags.end()) {
        values_[name] = "1";
        continue;
      }
      if (i + 1 >= argc) {
        error = name + " needs a value";
        return false;
      }
      // The next argument is taken as it stands, even when it starts with a dash, and the
      // increment keeps the loop from reading it again as a name.
      values_[name] = argv[++i];
    }
    return true;
  }

  bool Has(const std::string& name) const { return values_.contains(name); }
  std::string Text(const std::string& name, std::string fallback) const {
    const auto found = values_.find(name);
    return found == values_.end() ? fallback : found->second;
  }
  // A number option; false with `error` when it is not one.
  template <typename T>
  bool Number(const std::string& name, T& into, std::string& error) const {
    // An absent option counts as success and leaves `into` alone, so the caller's initial value
    // serves as the default.
    const auto found = values_.find(name);
    if (found == values_.end()) return true;
    char* end = nullptr;
    // Reading through a double allows `--calls 1e5` for 100000. An integer target drops the
    // fraction in the cast below, so `--repeat 2.9` becomes 2.
    const double value = std::strtod(found->second.c_str(), &end);
    // The test on `end` refuses trailing text such as `5s`. An empty value needs its own test,
    // because strtod then stops at once on the terminating zero and would look like a complete
    // parse.
    if (found->second.empty() || *end != '\0' || value < 0) {
      error = name + " must be a non-negative number, not " + found->second;
      return false;
    }
    into = static_cast<T>(value);
    return true;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& [name, value] : values_) names.push_back(name);
    return names;
  }

 private:
  std::map<std::string, std::string> values_;
};

// Parse accepts any long name, so each command passes its own list here; otherwise `coldstart
// --threads 4` would run with the option silently ignored. The names come out of a map in sorted
// order, so with several unknown options the alphabetically first is reported, not the first one
// typed.
bool OnlyKnown(const Options& options, const std::vector<std::string>& known, std::string& error) {
  for (const std::string& name : options.Names()) {
    if (std::ranges::find(known, name) == known.end()) {
      error = "unknown option " + name;
      return false;
    }
  }
  return true;
}

// Shared by `run` and `compare`, which each copy the list and append their own options. Entries
// must be long names, as Parse stores them, and an option added here has no effect until
// ReadWorkload reads it.
const std::vector<std::string> kWorkloadOptions = {"--connections", "--depth",      "--calls",   "--seconds",
                                                   "--warmup",      "--timeout-ms", "--threads", "--ping"};

bool ReadWorkload(const Options& options, LoadOptions& load, std::string& error) {
  long timeout_ms = 5000;
  // The chain stops at the first bad number, so `error` describes that option. Options not given
  // keep the values that `load` came in with.
  if (!options.Number("--connections", load.connections, error) ||
      !options.Number("--depth", load.depth, error) || !options.Number("--calls", load.calls, error) ||
      !options.Number("--seconds", load.seconds, error) || !options.Number("--warmup", load.warmup, error) ||
      !options.Number("--timeout-ms", timeout_ms, error) ||
      !options.Number("--threads", load.threads, error)) {
    return false;
  }
  // Checked after conversion, so `--connections 0.5`, which has been cut to 0, is refused as well.
  if (load.connections < 1 || load.depth < 1) {
    error = "--connections and --depth must be at least 1";
    return false;
  }
  if (options.Has("--calls") && options.Has("--seconds")) {
    error = "give --calls or --seconds, not both";
    return false;
  }
  // With no positive bound, whether the options were left out or given as 0, the load is set to
  // 10000 calls so that it has an end.
  if (load.calls == 0 && load.seconds <= 0) load.calls = 10000;
  load.timeout = std::chrono::milliseconds(timeout_ms);
  load.kind = options.Has("--ping") ? peer::CallKind::kPing : peer::CallKind::kInvoke;
  load.progress = true;
  return true;
}

// Resolves the link to the running executable, so the default servers are found whatever the
// working directory or the way fnbench was started. If the link cannot be read, the error code
// overload avoids an exception and the bare name is returned.
std::string Beside(const std::string& name) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? name : (self.parent_path() / name).string();
}

// The order matters: callers unpack the pair as `[function, limit]`, and the ratios divide the
// first by the second. The paths are not checked here.
std::pair<ServerUnderTest, ServerUnderTest> Servers(const Options& options) {
  return {ServerUnderTest{"function", {options.Text("--function", Beside("hello-function"))}},
          ServerUnderTest{"limit", {options.Text("--limit", Beside("fnbench-limit"))}}};
}

// Takes its own copy of the result, so CompareCommand can still read the error counts after
// printing. The label stands on the first line only; the following lines print an empty one padded
// to the same nine columns.
void PrintResult(const char* label, LoadResult result) {
  const auto summary = fnbench::Summarise(result.latencies_ns);
  std::printf("%-9s calls %llu  errors %llu  %.0f calls/s\n", label,
              static_cast<unsigned long long>(result.calls), static_cast<unsigned long long>(result.errors),
              result.CallsPerSecond());
  std::printf("%-9s latency us  p50 %.1f  p90 %.1f  p99 %.1f  p99.9 %.1f  max %.1f\n", "", summary.p50_us,
              summary.p90_us, summary.p99_us, summary.p999_us, summary.max_us);
  // The CPU line is left out when no server CPU time was recorded, rather than showing a cost of
  // zero.
  if (result.server_cpu_seconds > 0) {
    std::printf("%-9s server CPU %.2f us per call\n", "", result.ServerCpuUsPerCall());
  }
  for (const std::string& sample : result.error_samples) std::printf("%-9s error: %s\n", "", sample.c_str());
}

int Run(const Options& options) {
  std::string error;
  LoadOptions load;
  if (!OnlyKnown(
          options,
          [] {
            auto known = kWorkloadOptions;
            known.push_back("--port");
            return known;
          }(),
          error) ||
      !ReadWorkload(options, load, error) || !options.Number("--port", load.port, error)) {
    return Usage(error);
  }
  if (load.port == 0) return Usage("--port is required");
  LoadResult result = fnbench::RunLoad(load);
  // `failure` means the run as a whole gave no usable result, so nothing is printed to stdout.
  // Errors of single calls still print the result, and then turn the exit status into 1.
  if (!result.failure.empty()) {
    std::fprintf(stderr, "fnbench: %s\n", result.failure.c_str());
    return 1;
  }
  PrintResult("result", std::move(result));
  return result.errors == 0 ? 0 : 1;
}

// Gives 0 instead of infinity or NaN when the denominator is zero, so the output stays printable.
double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

int CompareCommand(const Options& options) {
  std::string error;
  LoadOptions load;
  int rounds = 3;
  auto known = kWorkloadOptions;
  known.insert(known.end(), {"--function", "--limit", "--rounds"});
  if (!OnlyKnown(options, known, error) || !ReadWorkload(options, load, error) ||
      !options.Number("--rounds", rounds, error)) {
    return Usage(error);
  }
  const auto [function, limit] = Servers(options);
  // A round count of 0 is raised to 1, here and in the printed heading alike, so the heading
  // states what was run.
  auto comparison = fnbench::Compare(function, limit, load, std::max(rounds, 1), error);
  if (!comparison) {
    std::fprintf(stderr, "fnbench: %s\n", error.c_str());
    return 1;
  }
  const double function_rate = comparison->function.CallsPerSecond();
  const double limit_rate = comparison->limit.CallsPerSecond();
  const auto f = fnbench::Summarise(comparison->function.latencies_ns);
  const auto l = fnbench::Summarise(comparison->limit.latencies_ns);
  std::printf("%d connections x %d outstanding, %d rounds\n", load.connections, load.depth,
              std::max(rounds, 1));
  PrintResult("function", comparison->function);
  PrintResult("limit", comparison->limit);
  // Each ratio is function over limit, so the good direction differs: 90000 against 100000 calls/s
  // prints 0.900 and is slower, while a p50 of 22 us against 20 us prints 1.100 and is also
  // slower.
  std::printf("ratio     calls/s %.3f  p50 %.3f  p90 %.3f  p99 %.3f  p99.9 %.3f  max %.3f\n",
              Ratio(function_rate, limit_rate), Ratio(f.p50_us, l.p50_us), Ratio(f.p90_us, l.p90_us),
              Ratio(f.p99_us, l.p99_us), Ratio(f.p999_us, l.p999_us), Ratio(f.max_us, l.max_us));
  // Only call errors, on either server, decide the status; a poor ratio does not make the command
  // fail.
  return comparison->function.errors + comparison->limit.errors == 0 ? 0 : 1;
}

struct ColdStarts {
  double function_ms = 0;  // medians
  double limit_ms = 0;
};

// `repeat` samples of each server, taken in turns so that drift of the
// machine falls on both alike.
std::optional<ColdStarts> MedianColdStarts(const ServerUnderTest& function, const ServerUnderTest& limit,
                                           int repeat, std::string& error) {
  std::vector<double> function_samples, limit_samples;
  for (int i = 0; i < repeat; ++i) {
    // Pairs each server with the vector for its samples, by pointer, so that the push below
    // reaches the outer vectors. One failed start abandons the whole measurement, as a median over
    // fewer samples would not match the count that callers print.
    for (auto [server, samples] :
         {std::pair{&function, &function_samples}, std::pair{&limit, &limit_samples}}) {
      const auto ms = fnbench::ColdStartMs(*server, error);
      if (!ms) return std::nullopt;
      samples->push_back(*ms);
    }
  }
  const auto median = [](std::vector<double>& samples) {
    std::ranges::sort(samples);
    // An even count takes the upper of the two middle samples, without averaging: of 20 sorted
    // samples it is the one at index 10, the eleventh. There must be at least one sample, so
    // callers pass a `repeat` of 1 or more.
    return samples[samples.size() / 2];
  };
  return ColdStarts{median(function_samples), median(limit_samples)};
}

int ColdStartCommand(const Options& options) {
  std::string error;
  int repeat = 20;
  if (!OnlyKnown(options, {"--function", "--limit", "--repeat"}, error) ||
      !options.Number("--repeat", repeat, error)) {
    return Usage(error);
  }
  const auto [function, limit] = Servers(options);
  const auto medians = MedianColdStarts(function, limit, std::max(repeat, 1), error);
  if (!medians) {
    std::fprintf(stderr, "fnbench: %s\n", error.c_str());
    return 1;
  }
  std::printf("cold start, median of %d: function %.2f ms  limit %.2f ms  ratio %.3f\n", std::max(repeat, 1),
              medians->function_ms, medians->limit_ms, Ratio(medians->function_ms, medians->limit_ms));
  return 0;
}

int MemoryCommand(const Options& options) {
  std::string error;
  int connections = 1000;
  if (!OnlyKnown(options, {"--function", "--limit", "--idle-connections"}, error) ||
      !options.Number("--idle-connections", connections, error)) {
    return Usage(error);
  }
  const auto [function, limit] = Servers(options);
  // Each server's line is printed before the next server is measured, so a failure on the limit
  // still leaves the function's line on stdout.
  for (const ServerUnderTest* server : {&function, &limit}) {
    const auto m = fnbench::MeasureMemory(*server, std::max(connections, 1), error);
    if (!m) {
      std::fprintf(stderr, "fnbench: %s\n", error.c_str());
      return 1;
    }
    std::printf(
        "%-9s idle %ld KiB  after 10k invokes %ld KiB  after 100k %ld KiB  per idle connection %.1f KiB\n",
        server->name.c_str(), m->idle_kib, m->after_10k_kib, m->after_100k_kib, m->per_connection_kib);
  }
  return 0;
}

struct Row {
  std::string measure, target, function, limit, ratio;
  bool met;
};

int ReportCommand(const Options& options) {
  std::string error;
  if (!OnlyKnown(options, {"--function", "--limit", "--quick"}, error)) return Usage(error);
  const bool quick = options.Has("--quick");
  const auto [function, limit] = Servers(options);
  // Reads `error` by reference at the time of the call, so it prints what the step that just
  // failed left there. As the rows are printed only at the end, a failure in one stage means no
  // table at all.
  const auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "fnbench: %s: %s\n", what.c_str(), error.c_str());
    return 1;
  };
  char buffer[128];
  // Returns a copy of the buffer, which lets one row call it several times without the cells
  // overwriting each other. The format must take exactly one double, which is why integer
  // differences are cast before they are passed.
  const auto fmt = [&](const char* format, double value) {
    std::snprintf(buffer, sizeof buffer, format, value);
    return std::string(buffer);
  };
  std::vector<Row> rows;
  std::uint64_t errors = 0;

  std::fprintf(stderr, "fnbench: sequential round trips (1 connection x 1 outstanding)\n");
  // Connections and depth are not set here, so the 1x1 labels hold only as long as LoadOptions
  // defaults to 1 for both.
  LoadOptions sequential;
  sequential.seconds = quick ? 0.5 : 2;
  sequential.warmup = 2000;
  sequential.progress = true;
  auto seq = fnbench::Compare(function, limit, sequential, quick ? 1 : 3, error);
  if (!seq) return fail("sequential");
  errors += seq->function.errors + seq->limit.errors;
  const auto sf = fnbench::Summarise(seq->function.latencies_ns);
  const auto sl = fnbench::Summarise(seq->limit.latencies_ns);
  rows.push_back({"Sequential round trip p50 (1x1)", "<= 1.05x", fmt("%.1f us", sf.p50_us),
                  fmt("%.1f us", sl.p50_us), fmt("%.2fx", Ratio(sf.p50_us, sl.p50_us)),
                  Ratio(sf.p50_us, sl.p50_us) <= 1.05});
  rows.push_back({"Sequential round trip p99 (1x1)", "<= 1.2x", fmt("%.1f us", sf.p99_us),
                  fmt("%.1f us", sl.p99_us), fmt("%.2fx", Ratio(sf.p99_us, sl.p99_us)),
                  Ratio(sf.p99_us, sl.p99_us) <= 1.2});

  std::fprintf(stderr, "fnbench: throughput (64 connections x 4 outstanding)\n");
  // Starts as a copy, so the duration and the progress setting follow the sequential load;
  // changing those above changes this stage too. 64 connections with 4 calls each keep up to 256
  // calls outstanding.
  LoadOptions throughput = sequential;
  throughput.connections = 64;
  throughput.depth = 4;
  throughput.warmup = 20000;
  auto thr = fnbench::Compare(function, limit, throughput, quick ? 1 : 3, error);
  if (!thr) return fail("throughput");
  errors += thr->function.errors + thr->limit.errors;
  const double fr = thr->function.CallsPerSecond(), lr = thr->limit.CallsPerSecond();
  // Higher is better here, so the comparison is turned round from the latency rows.
  rows.push_back({"Throughput (64x4)", ">= 0.95x", fmt("%.0f calls/s", fr), fmt("%.0f calls/s", lr),
                  fmt("%.2fx", Ratio(fr, lr)), Ratio(fr, lr) >= 0.95});
  const double fc = thr->function.ServerCpuUsPerCall(), lc = thr->limit.ServerCpuUsPerCall();
  // Ratio gives 0 when the limit has no CPU figure, and 0 would pass an upper bound, so the row
  // also requires `lc` to be positive.
  rows.push_back({"Server CPU per call (64x4)", "<= 1.1x", fmt("%.2f us", fc), fmt("%.2f us", lc),
                  fmt("%.2fx", Ratio(fc, lc)), lc > 0 && Ratio(fc, lc) <= 1.1});

  std::fprintf(stderr, "fnbench: cold start\n");
  const int repeat = quick ? 5 : 20;
  const auto cold = MedianColdStarts(function, limit, repeat, error);
  if (!cold) return fail("cold start");
  const double cf = cold->function_ms, cl = cold->limit_ms;
  rows.push_back({"Cold start to first Ping reply (median of " + std::to_string(repeat) + ")", "<= 1.15x",
                  fmt("%.2f ms", cf), fmt("%.2f ms", cl), fmt("%.2fx", Ratio(cf, cl)),
                  Ratio(cf, cl) <= 1.15});

  std::fprintf(stderr, "fnbench: memory\n");
  const int idle = quick ? 200 : 1000;
  const auto mf = fnbench::MeasureMemory(function, idle, error);
  if (!mf) return fail("memory");
  const auto ml = fnbench::MeasureMemory(limit, idle, error);
  if (!ml) return fail("memory");
  // Judged by difference, not ratio: 3000 KiB against 2100 KiB gives +900 KiB and meets the target
  // of 1024.
  const long idle_diff = mf->idle_kib - ml->idle_kib;
  rows.push_back({"Idle RSS", "<= limit + 1024 KiB", std::to_string(mf->idle_kib) + " KiB",
                  std::to_string(ml->idle_kib) + " KiB", fmt("%+.0f KiB", static_cast<double>(idle_diff)),
                  idle_diff <= 1024});
  // Only the function's growth is judged; the limit's figures are shown for comparison. Starting
  // from the reading after 10k invokes leaves out memory taken up while the server warms up.
  const long growth = mf->after_100k_kib - mf->after_10k_kib;
  rows.push_back({"RSS growth, 10k to 100k invokes", "none (<= 0 KiB)",
                  std::to_string(mf->after_10k_kib) + " -> " + std::to_string(mf->after_100k_kib) + " KiB",
                  std::to_string(ml->after_10k_kib) + " -> " + std::to_string(ml->after_100k_kib) + " KiB",
                  fmt("%+.0f KiB", static_cast<double>(growth)), growth <= 0});
  // The target is absolute and applies to the function alone, so the ratio in this row is only
  // informative.
  rows.push_back({"RSS per idle open connection (" + std::to_string(idle) + ")", "<= 48 KiB",
                  fmt("%.1f KiB", mf->per_connection_kib), fmt("%.1f KiB", ml->per_connection_kib),
                  fmt("%.2fx", Ratio(mf->per_connection_kib, ml->per_connection_kib)),
                  mf->per_connection_kib <= 48});
  // Covers the two load comparisons and both servers in each, so an error on the limit also makes
  // the row unmet.
  rows.push_back({"Errors (every reply checked)", "0",
                  std::to_string(seq->function.errors + thr->function.errors),
                  std::to_string(seq->limit.errors + thr->limit.errors), "", errors == 0});

  std::printf("\n| Measure | Target | Function | Limit | Function vs limit | Met |\n");
  std::printf("|---|---|---|---|---|---|\n");
  for (const Row& row : rows) {
    std::printf("| %s | %s | %s | %s | %s | %s |\n", row.measure.c_str(), row.target.c_str(),
                row.function.c_str(), row.limit.c_str(), row.ratio.c_str(), row.met ? "yes" : "no");
  }
  // A missed target shows as "no" in the table but does not change the status; only call errors
  // do.
  return errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  int first = 2;
  // A leading option stands for `run`, so `fnbench -p 9000 -c 8` works without a subcommand.
  // Parsing then has to start at argv[1], or that first option would be skipped.
  if (command.rfind("-", 0) == 0) {
    command = "run";
    first = 1;
  }
  Options options;
  std::string error;
  if (command.empty()) return Usage("no command given");
  // Parsing comes before the choice of command, so a malformed option is reported even when the
  // command is unknown too.
  if (!options.Parse(argc, argv, first, error)) return Usage(error);
  if (command == "run") return Run(options);
  if (command == "compare") return CompareCommand(options);
  if (command == "coldstart") return ColdStartCommand(options);
  if (command == "memory") return MemoryCommand(options);
  if (command == "report") return ReportCommand(options);
  return Usage("unknown command " + command);
}
