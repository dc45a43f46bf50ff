// fnbench: load, latency, cold start and memory of a function, measured on
// its own, against another build of it, or side by side with fnbench-limit,
// the least a conforming server must do. The commands and what each option
// does are in kUsage (fnbench --help).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fnbench/load.h"
#include "fnbench/plot.h"
#include "fnbench/servers.h"
#include "peer/files.h"
#include "peer/port_text.h"
#include "peer/wire.h"

namespace {

using fnbench::LoadOptions;
using fnbench::LoadResult;
using fnbench::ServerUnderTest;

// Turns a command line into measurements and prints what they show. main settles the subcommand,
// Options checks the arguments against the names Commands() lists for it, and ReadWorkload makes a
// LoadOptions out of them for run and compare. The command functions hand servers and loads to the
// fnbench library, then print its pooled results, mostly as ratios of one server to the other.
// Errors travel as false or an empty optional beside a filled `error` string, which ends in Refuse
// (status 2) or in a line on stderr (status 1). Report gathers its rows stage by stage and prints
// the table last, so a stage that fails leaves no table.
const char kUsage[] =
    "usage: fnbench run --port P [workload options]\n"
    "       fnbench compare --a 'COMMAND A' --b 'COMMAND B' [--rounds R] [workload options]\n"
    "       fnbench compare [servers] [--rounds R] [workload options]\n"
    "       fnbench coldstart [servers] [--repeat R]\n"
    "       fnbench memory [servers] [--repeat R] [--idle-connections N]\n"
    "       fnbench report [servers] [--quick] [--strict] [--plot DIR]\n"
    "\n"
    "run loads one running server on 127.0.0.1:P (a number, or a service name of\n"
    "/etc/services); compare loads two servers in alternating rounds, each on a\n"
    "freshly started process: two commands of an author's (two builds of one\n"
    "function, say), or the function and the limit;\n"
    "coldstart times exec until the first Ping reply; memory reads the servers'\n"
    "resident memory; report runs all of it and prints one table against the\n"
    "targets. Every reply is checked, as --expect says.\n"
    "\n"
    "workload options (run, compare):\n"
    "  -c, --connections C     connections (default: 1)\n"
    "  -d, --depth D           calls outstanding on each connection (default: 1)\n"
    "  -n, --calls N           measured calls (default: 10000)\n"
    "  -s, --seconds S         measure for S seconds instead of N calls\n"
    "  --warmup W              calls checked but not measured, first (default: 1000)\n"
    "  --timeout-ms T          a reply later than this is an error (default: 5000)\n"
    "  --threads K             client threads (default: one per usable CPU, at most\n"
    "                          one per connection)\n"
    "  --ping                  call Ping instead of Invoke\n"
    "  --payload TEXT          the event of every Invoke, as it stands\n"
    "  --payload-file F        the event, read from file F (- for standard input)\n"
    "  --payload-bytes B       an Invoke payload of B bytes (a JSON text; default: 16),\n"
    "                          at most what keeps the Invoke within the message limit\n"
    "  --expect CHECK          what every Invoke reply must be: hello (the payload\n"
    "                          \"Hello World\"; the default without an event option),\n"
    "                          same (byte for byte the first reply; the default with\n"
    "                          one), ok (any reply without an error record), or\n"
    "                          text:T (the payload T exactly)\n"
    "The summary line reads \"calls N  errors N  R calls/s\", then the errors by\n"
    "kind (error record, reply differs, timeout, connection broken, ...).\n"
    "compare:   --a 'COMMAND', --b 'COMMAND'\n"
    "                          the two servers, each a shell command (run as\n"
    "                          sh -c 'exec COMMAND') that starts a function on\n"
    "                          $_LAMBDA_SERVER_PORT; the summary gives b against a\n"
    "servers (compare, coldstart, memory, report):\n"
    "  --function PATH         the function (default: hello-function beside fnbench)\n"
    "  --limit PATH            the limit server (default: fnbench-limit beside fnbench)\n"
    "  --batching              (compare) against the batching limit instead, which\n"
    "                          answers every call of a read with one write\n"
    "                          (fnbench-limit --batching)\n"
    "  --loops N               (compare, report) the batching limit as N epoll loops\n"
    "                          instead of a thread per connection (fnbench-limit --loops N)\n"
    "compare:   --rounds R            rounds per server, results pooled (default: 3)\n"
    "coldstart: --repeat R            samples per server, the median shown (default: 20)\n"
    "memory:    --repeat R            measurements per server, the median shown (default: 3)\n"
    "           --idle-connections N  connections held open for the per-connection\n"
    "                                 figure (default: 1000)\n"
    "report:    --quick               shorter runs and fewer samples\n"
    "           --strict              exit with 1 when a target is missed\n"
    "           --plot DIR            also draw SVG pictures into DIR with gnuplot: the\n"
    "                                 latency distributions at 1x1 and 64x4\n"
    "                                 (latency-1x1.svg, latency-64x4.svg) and the\n"
    "                                 calls/s of each round (rounds.svg)\n"
    "  -h, --help              print this help\n"
    "  --version               print the version\n"
    "\n"
    "Exit status: 1 when a reply was wrong or a server failed (with report --strict,\n"
    "also when a target is missed), 2 when the command line is refused.\n";

// A refused command line: one line, exit status 2.
int Refuse(const std::string& why) {
  // Goes to stderr, so that a script reading the results on stdout never meets it.
  std::fprintf(stderr, "fnbench: %s\n", why.c_str());
  // Returned rather than passed to exit, so that callers write `return Refuse(...)` and main hands
  // the status on.
  return 2;
}

// The options a command takes: names with values, and bare flags.
struct Accepted {
  // Names here take the next argument, whatever it looks like; names in `flags` take none.
  std::vector<std::string> values;
  std::vector<std::string> flags;
};

// The options after the subcommand, each checked against what the command
// accepts.
class Options {
 public:
  // False with `error` when the command line is refused.
  bool Parse(int argc, char** argv, int first, const Accepted& accepted, std::string& error) {
    // Short names become long ones before any check, so the Accepted lists and every later lookup
    // need the long spelling alone. A short name is still refused where its long form is not
    // accepted, as -p is by compare.
    static const std::map<std::string, std::string> kShort = {
        {"-c", "--connections"}, {"-d", "--depth"}, {"-n", "--calls"}, {"-s", "--seconds"}, {"-p", "--port"}};
    for (int i = first; i < argc; ++i) {
      std::string name = argv[i];
      if (const auto s = kShort.find(name); s != kShort.end()) name = s->second;
      // A value never gets here, since the step that stores an option also steps over its value. A
      // word without a dash is therefore a stray one, such as the 5 in `--ping 5`.
      if (name.empty() || name[0] != '-') {
        error = "unexpected argument " + name;
        return false;
      }
      if (std::ranges::find(accepted.flags, name) != accepted.flags.end()) {
        // The stored text is only a mark: flags are asked for with Has, never with Text.
        values_[name] = "1";
        continue;
      }
      if (std::ranges::find(accepted.values, name) == accepted.values.end()) {
        // Names the argument as it was typed, not the long form it was mapped to.
        error = "unknown option " + std::string(argv[i]);
        return false;
      }
      if (i + 1 >= argc) {
        error = std::string(argv[i]) + " needs a value";
        return false;
      }
      // The value is taken unseen, even with a leading dash. That lets `--payload-file -` through,
      // and makes `--calls --ping` store "--ping" as the count, which Number refuses later. An
      // option given twice keeps its last value.
      values_[name] = argv[++i];
    }
    return true;
  }

  // True for an option given with an empty value too, so Has tells "given" apart from "not empty".
  bool Has(const std::string& name) const { return values_.contains(name); }
  // The fallback stands in only for an option that was not given; one given as an empty text comes
  // back empty.
  std::string Text(const std::string& name, std::string fallback) const {
    const auto found = values_.find(name);
    return found == values_.end() ? fallback : found->second;
  }
  // A number option, whole for an integer `into`; false with `error` when
  // it is not one, or is below `low`.
  template <typename T>
  bool Number(const std::string& name, T& into, std::string& error, T low = 0) const {
    const auto found = values_.find(name);
    // An option that was not given leaves `into` alone and counts as success, so a caller sets its
    // default in the variable beforehand.
    if (found == values_.end()) return true;
    const std::string& text = found->second;
    char* end = nullptr;
    // strtoll reports overflow through errno but never clears it, so a value left by an earlier
    // call would refuse a good number.
    errno = 0;
    bool fits = false;
    if constexpr (std::is_integral_v<T>) {
      const long long value = std::strtoll(text.c_str(), &end, 10);
      // The order matters: once the value is known to be at least `low`, which no caller sets
      // below 0, the casts to unsigned cannot turn a negative number into a huge one. For an int,
      // 3000000000 fits long long but is above 2147483647, so it is refused here instead of being
      // cut short.
      fits = errno == 0 && value >= static_cast<long long>(low) &&
             static_cast<unsigned long long>(value) <=
                 static_cast<unsigned long long>(std::numeric_limits<T>::max());
      into = static_cast<T>(value);
    } else {
      const double value = std::strtod(text.c_str(), &end);
      // strtod reads "inf" and "nan" as numbers, and returns an infinity on overflow; isfinite
      // refuses all three.
      fits = std::isfinite(value) && value >= low;
      into = static_cast<T>(value);
    }
    // An empty text parses as 0 with `end` at its terminator, so it needs its own test or it would
    // pass wherever `low` is 0. The converters skip a leading space, hence the test for one, and
    // `*end` refuses trailing characters, as in "10x".
    if (text.empty() || text[0] == ' ' || *end != '\0' || !fits) {
      error = name + (std::is_integral_v<T> ? " must be a whole number, " : " must be a number, ") +
              std::to_string(static_cast<long long>(low)) + " or more, not " + text;
      return false;
    }
    return true;
  }

 private:
  std::map<std::string, std::string> values_;
};

// Fills `load` from the options and checks how they go together. On false `load` may be half
// filled, so callers refuse the command line and drop it.
bool ReadWorkload(const Options& options, LoadOptions& load, std::string& error) {
  long timeout_ms = 5000;
  // The lower bound must have exactly the type of the variable, since the template deduces T from
  // both: hence std::uint64_t{1} and 1L beside the plain 1. The first option refused ends the
  // chain, so `error` speaks of that one.
  if (!options.Number("--connections", load.connections, error, 1) ||
      !options.Number("--depth", load.depth, error, 1) ||
      !options.Number("--calls", load.calls, error, std::uint64_t{1}) ||
      !options.Number("--seconds", load.seconds, error) || !options.Number("--warmup", load.warmup, error) ||
      !options.Number("--timeout-ms", timeout_ms, error, 1L) ||
      !options.Number("--threads", load.threads, error) ||
      !options.Number("--payload-bytes", load.payload_bytes, error)) {
    return false;
  }
  // The two are rival ways to end a measurement, so neither is silently preferred.
  if (options.Has("--calls") && options.Has("--seconds")) {
    error = "give --calls or --seconds, not both";
    return false;
  }
  // Number lets 0 through, its default lower bound, but a measurement of no length makes no sense.
  // Has keeps the test off when the option is absent.
  if (options.Has("--seconds") && load.seconds <= 0) {
    error = "--seconds must be a number above 0, not " + options.Text("--seconds", "");
    return false;
  }
  // Counts the event options given, not their contents, so `--payload ''` is an event too. The
  // count also picks the default of --expect further down.
  const int events = int{options.Has("--payload")} + int{options.Has("--payload-file")} +
                     int{options.Has("--payload-bytes")};
  if (events > 1) {
    error = "give one of --payload, --payload-file and --payload-bytes";
    return false;
  }
  if (options.Has("--payload")) load.payload = options.Text("--payload", "");
  if (options.Has("--payload-file")) {
    std::string text;
    // ReadWholeFile hands back its failure as text, empty when the file was read.
    if (std::string failure = peer::ReadWholeFile(options.Text("--payload-file", ""), text);
        !failure.empty()) {
      error = failure;
      return false;
    }
    load.payload = std::move(text);
  }
  // Refused here rather than by the function, call after call.
  const std::size_t most = fnbench::LargestPayloadBytes();
  // A size asked for and a text given are checked apart, since --payload-bytes sets only a number
  // while the other two options fill load.payload.
  if (load.payload_bytes > most) {
    error = "--payload-bytes must be at most " + std::to_string(most) +
            ", for an Invoke within the message limit (" + std::to_string(peer::kMaxMessageBody) +
            " bytes), not " + options.Text("--payload-bytes", "");
    return false;
  }
  // Tests first that there is an event at all: without an event option there may be nothing to
  // measure the size of.
  if (load.payload && load.payload->size() > most) {
    error = "the event is " + std::to_string(load.payload->size()) + " bytes, more than the " +
            std::to_string(most) + " that fit an Invoke within the message limit";
    return false;
  }
  // The greeting is the check of the default event; an event of the
  // author's is held to the first reply it gets.
  using Expect = peer::ReplyExpectation::Kind;
  // `events` is 1 for --payload-bytes as well, so a payload of a chosen size is also held to
  // "same" unless --expect says otherwise.
  const std::string expect = options.Text("--expect", events > 0 ? "same" : "hello");
  if (expect == "hello") {
    // Leaves expect_text as LoadOptions sets it, whereas text:T below replaces it.
    load.expect = Expect::kText;
  } else if (expect == "same") {
    load.expect = Expect::kSame;
  } else if (expect == "ok") {
    // Searching backwards from position 0 can only match at the start, so this is a test for the
    // prefix.
    load.expect = Expect::kOk;
  } else if (expect.rfind("text:", 0) == 0) {
    load.expect = Expect::kText;
    // Drops the five characters of "text:". What follows is kept whole, so "text:a:b" expects
    // "a:b", and "text:" alone expects an empty payload.
    load.expect_text = expect.substr(5);
  } else {
    error = "--expect must be hello, same, ok or text:T, not " + expect;
    return false;
  }
  // --calls refuses 0, so a 0 here means the option was not given. The default count then goes in
  // only when no duration was given either; with `--seconds 5` the count stays 0 and the time
  // decides.
  if (load.calls == 0 && load.seconds <= 0) load.calls = 10000;
  load.timeout = std::chrono::milliseconds(timeout_ms);
  // The payload and --expect options are read and checked with --ping as well, so a mistake in
  // them is refused for either kind of call.
  load.kind = options.Has("--ping") ? peer::CallKind::kPing : peer::CallKind::kInvoke;
  load.progress = true;
  return true;
}

// The path of `name` in the directory of the running program, found through Linux's /proc/self/exe
// and so independent of the current directory: from /opt/bin/fnbench, "hello-function" becomes
// /opt/bin/hello-function. When the link cannot be read, the bare name is returned.
std::string Beside(const std::string& name) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? name : (self.parent_path() / name).string();
}

// Function first, limit second: callers unpack the pair by position. Each option's text becomes a
// single argv entry, so a --function value with spaces is one path and not a command with
// arguments, unlike --a and --b.
std::pair<ServerUnderTest, ServerUnderTest> Servers(const Options& options) {
  return {ServerUnderTest{"function", {options.Text("--function", Beside("hello-function"))}},
          ServerUnderTest{"limit", {options.Text("--limit", Beside("fnbench-limit"))}}};
}

// The limit that gathers the replies of each read into one write: the floor
// of a server that batches, as a thread per connection or as --loops N.
std::optional<ServerUnderTest> BatchingLimit(const Options& options, std::string& error) {
  // Number refuses anything below 1 here, so a 0 after it means --loops was not given.
  int loops = 0;
  if (!options.Number("--loops", loops, error, 1)) return std::nullopt;
  ServerUnderTest limit{"limit", {options.Text("--limit", Beside("fnbench-limit"))}};
  if (loops > 0) {
    // With both --loops and --batching given, --loops decides and the other argument is not passed
    // on.
    limit.argv.insert(limit.argv.end(), {"--loops", std::to_string(loops)});
  } else {
    limit.argv.emplace_back("--batching");
  }
  return limit;
}

// Prints one server's block. The label takes nine columns, and the lines after the first print an
// empty label of the same width, so the figures line up below each other. The result is taken by
// value, which leaves CompareCommand's comparison intact for the ratios it prints next.
void PrintResult(const char* label, LoadResult result) {
  const auto summary = fnbench::Summarise(result.latencies_ns);
  const std::string by_kind = fnbench::ErrorsByKind(result.errors_by_kind);
  std::printf("%-9s calls %llu  errors %llu  %.0f calls/s%s%s\n", label,
              static_cast<unsigned long long>(result.calls), static_cast<unsigned long long>(result.errors),
              result.CallsPerSecond(), by_kind.empty() ? "" : "  errors by kind: ", by_kind.c_str());
  std::printf("%-9s latency us  p50 %.1f  p90 %.1f  p99 %.1f  p99.9 %.1f  max %.1f\n", "", summary.p50_us,
              summary.p90_us, summary.p99_us, summary.p999_us, summary.max_us);
  // With no CPU time at hand the line is left out, since a cost of 0.00 us would read as a
  // measurement.
  if (result.server_cpu_seconds > 0) {
    std::printf("%-9s server CPU %.2f us per call\n", "", result.ServerCpuUsPerCall());
  }
  for (const std::string& sample : result.error_samples) std::printf("%-9s error: %s\n", "", sample.c_str());
}

// Loads a server that is already running; unlike the other commands it starts no process. Status 1
// covers both a load that could not be carried out and one in which any call went wrong.
int Run(const Options& options) {
  std::string error;
  LoadOptions load;
  // The workload is checked before the port, so with mistakes in both the workload's is the one
  // reported.
  if (!ReadWorkload(options, load, error)) return Refuse(error);
  if (!options.Has("--port")) return Refuse("run needs --port P, the port of a running server");
  const auto port = peer::ReadPort(options.Text("--port", ""));
  if (!port) {
    return Refuse("--port must be a port number from 1 to 65535 or a service name, not " +
                  options.Text("--port", ""));
  }
  load.port = *port;
  LoadResult result = fnbench::RunLoad(load);
  // `failure` is about the run as a whole and leaves no figures to print; calls that went wrong
  // one by one are in `errors` and are printed with the rest.
  if (!result.failure.empty()) {
    std::fprintf(stderr, "fnbench: %s\n", result.failure.c_str());
    return 1;
  }
  PrintResult("result", std::move(result));
  return result.errors == 0 ? 0 : 1;
}

// A divisor of 0 gives 0, not an infinity or NaN, so the output stays readable. That 0 would
// satisfy any "at most" target, which is why the CPU rows of the report test the limit's figure
// before they use the ratio.
double Ratio(double a, double b) { return b > 0 ? a / b : 0; }

// Each round's calls/s ratio, function over limit, in order of size.
struct RoundRatios {
  explicit RoundRatios(const fnbench::Comparison& comparison) {
    // Entry i of both lists must come from the same round, and the limit's list must be at least
    // as long as the function's.
    for (std::size_t i = 0; i < comparison.function_round_rates.size(); ++i) {
      sorted.push_back(Ratio(comparison.function_round_rates[i], comparison.limit_round_rates[i]));
    }
    std::ranges::sort(sorted);
    const std::size_t n = sorted.size();
    // An odd count has a middle entry; an even one averages the two around the middle. Ratios 1.1,
    // 1.3 and 1.2 give sorted[1], 1.2; ratios 1.0 and 1.4 give 1.2 as well. No rounds give 0.
    median = n == 0 ? 0 : n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
  // Ascending, so callers read the smallest ratio from front() and the largest from back(); both
  // need at least one round.
  std::vector<double> sorted;
  double median = 0;
};

// Runs two servers through one path. With --a and --b, command a sits in the slot called function
// and b in the one called limit, so only the choice of servers and the final ratios differ between
// the two modes.
int CompareCommand(const Options& options) {
  std::string error;
  LoadOptions load;
  int rounds = 3;
  if (!ReadWorkload(options, load, error) || !options.Number("--rounds", rounds, error, 1)) {
    return Refuse(error);
  }
  auto [function, limit] = Servers(options);
  // Two commands of the author's: a is the base, b the change.
  const bool two_commands = options.Has("--a") || options.Has("--b");
  if (two_commands) {
    // Either option alone switches to this mode, so the missing one is refused here instead of
    // being filled with a default server.
    if (!options.Has("--a") || !options.Has("--b"))
      return Refuse("give both --a 'COMMAND' and --b 'COMMAND'");
    // These options choose a server that --a and --b have already replaced; taking them would mean
    // ignoring them without a word.
    for (const char* name : {"--function", "--limit", "--batching", "--loops"}) {
      if (options.Has(name)) return Refuse(std::string(name) + " does not go with --a and --b");
    }
    // The shell reads the command as the author wrote it; exec leaves the
    // function as the process that is measured and stopped.
    function = ServerUnderTest{"a", {"/bin/sh", "-c", "exec " + options.Text("--a", "")}};
    // For `--b './f --x'` the shell gets "exec ./f --x" as one argument and splits it itself.
    limit = ServerUnderTest{"b", {"/bin/sh", "-c", "exec " + options.Text("--b", "")}};
  }
  // --loops is enough on its own to ask for the batching limit. Neither option can reach this
  // point together with --a and --b, so command b is never overwritten.
  if (options.Has("--batching") || options.Has("--loops")) {
    const auto batching = BatchingLimit(options, error);
    if (!batching) return Refuse(error);
    limit = *batching;
  }
  auto comparison = fnbench::Compare(function, limit, load, rounds, error);
  if (!comparison) {
    std::fprintf(stderr, "fnbench: %s\n", error.c_str());
    return 1;
  }
  const double function_rate = comparison->function.CallsPerSecond();
  const double limit_rate = comparison->limit.CallsPerSecond();
  // Percentiles come from the latencies pooled over all rounds; the rates of single rounds are
  // kept apart in the *_round_rates lists.
  const auto f = fnbench::Summarise(comparison->function.latencies_ns);
  const auto l = fnbench::Summarise(comparison->limit.latencies_ns);
  std::printf("%d connections x %d outstanding, %d rounds\n", load.connections, load.depth, rounds);
  PrintResult(function.name.c_str(), comparison->function);
  PrintResult(limit.name.c_str(), comparison->limit);
  if (two_commands) {
    // What the change costs: b over a, so above 1 is more calls/s or a
    // longer latency.
    std::printf("b / a     calls/s %.3f  p50 %.3f  p90 %.3f  p99 %.3f  p99.9 %.3f  max %.3f\n",
                Ratio(limit_rate, function_rate), Ratio(l.p50_us, f.p50_us), Ratio(l.p90_us, f.p90_us),
                Ratio(l.p99_us, f.p99_us), Ratio(l.p999_us, f.p999_us), Ratio(l.max_us, f.max_us));
    std::printf("b / a calls/s by round:");
    // Divides b by a, the other way round from the loop for function and limit below, to match the
    // summary line above it.
    for (std::size_t i = 0; i < comparison->function_round_rates.size(); ++i) {
      std::printf(" %.3f", Ratio(comparison->limit_round_rates[i], comparison->function_round_rates[i]));
    }
    std::printf("\n");
    // An error on either side fails the command, since a rate that counts wrong replies compares
    // nothing.
    return comparison->function.errors + comparison->limit.errors == 0 ? 0 : 1;
  }
  // Function over limit: above 1 is good for calls/s and bad for the latencies. Of 90 calls/s
  // against 100 the first figure is 0.900.
  std::printf("ratio     calls/s %.3f  p50 %.3f  p90 %.3f  p99 %.3f  p99.9 %.3f  max %.3f\n",
              Ratio(function_rate, limit_rate), Ratio(f.p50_us, l.p50_us), Ratio(f.p90_us, l.p90_us),
              Ratio(f.p99_us, l.p99_us), Ratio(f.p999_us, l.p999_us), Ratio(f.max_us, l.max_us));
  // Each round on its own, since a drift from round to round is a finding.
  std::printf("calls/s ratio by round:");
  for (std::size_t i = 0; i < comparison->function_round_rates.size(); ++i) {
    std::printf(" %.3f", Ratio(comparison->function_round_rates[i], comparison->limit_round_rates[i]));
  }
  const RoundRatios ratios(*comparison);
  // front() and back() are there to read because --rounds is refused below 1.
  std::printf("\ncalls/s ratio over rounds: min %.3f  median %.3f  max %.3f\n", ratios.sorted.front(),
              ratios.median, ratios.sorted.back());
  return comparison->function.errors + comparison->limit.errors == 0 ? 0 : 1;
}

// The middle sample, never an average, so the result is a value that was measured and T may be an
// integer. With an even count it is the upper of the two middle ones: of 20 samples, index 10, the
// eleventh smallest. `samples` must not be empty; callers ensure that with a repeat of at least 1.
// Sorting happens on a copy, so the caller's order stays.
template <typename T>
T Median(std::vector<T> samples) {
  std::ranges::sort(samples);
  return samples[samples.size() / 2];
}

// The two medians in milliseconds, from the same number of samples each.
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
    // Each server travels with a pointer to its own list, so one loop body serves both and a
    // sample cannot land in the other's list.
    for (auto [server, samples] :
         {std::pair{&function, &function_samples}, std::pair{&limit, &limit_samples}}) {
      const auto ms = fnbench::ColdStartMs(*server, error);
      // One failed start gives up the whole measurement instead of taking a median over fewer
      // samples; `error` is left for the caller to print.
      if (!ms) return std::nullopt;
      samples->push_back(*ms);
    }
  }
  return ColdStarts{Median(function_samples), Median(limit_samples)};
}

// Each figure the median of `repeat` measurements, each on a freshly started
// process, so that one noisy run (a page the allocator touched late, a
// thread that ran once more) does not decide a row.
std::optional<fnbench::MemoryFigures> MedianMemory(const ServerUnderTest& server, int idle_connections,
                                                   int repeat, std::string& error) {
  // Four lists filled side by side: index i is the same run in each, which the growth below relies
  // on. Median sorts copies, so the pairing holds after the calls to it.
  std::vector<long> idle, after_10k, after_100k;
  std::vector<double> per_connection;
  for (int i = 0; i < repeat; ++i) {
    const auto m = fnbench::MeasureMemory(server, idle_connections, error);
    if (!m) return std::nullopt;
    idle.push_back(m->idle_kib);
    after_10k.push_back(m->after_10k_kib);
    after_100k.push_back(m->after_100k_kib);
    per_connection.push_back(m->per_connection_kib);
  }
  fnbench::MemoryFigures figures;
  figures.idle_kib = Median(idle);
  figures.after_10k_kib = Median(after_10k);
  // The growth is the median of each run's own growth, so that two runs'
  // halves are never paired.
  std::vector<long> growth;
  // Runs of 100 then 110 KiB, 130 then 131, and 90 then 95 grow by 10, 1 and 5, median 5.
  // Subtracting the medians of the two columns, 110 - 100, would have said 10.
  for (std::size_t i = 0; i < idle.size(); ++i) growth.push_back(after_100k[i] - after_10k[i]);
  // Built from the median growth and not from the 100k samples, so that after_100k_kib -
  // after_10k_kib gives exactly that growth; the report takes this difference. In the example
  // above it is 100 + 5 = 105, a value no run need have shown.
  figures.after_100k_kib = figures.after_10k_kib + Median(growth);
  figures.per_connection_kib = Median(per_connection);
  figures.connections = idle_connections;
  return figures;
}

// Prints both medians and the function's over the limit's, so a ratio above 1 is a slower start
// than the limit's. Slowness does not change the exit status; only a failed measurement does.
int ColdStartCommand(const Options& options) {
  std::string error;
  int repeat = 20;
  if (!options.Number("--repeat", repeat, error, 1)) return Refuse(error);
  const auto [function, limit] = Servers(options);
  const auto medians = MedianColdStarts(function, limit, repeat, error);
  if (!medians) {
    std::fprintf(stderr, "fnbench: %s\n", error.c_str());
    return 1;
  }
  std::printf("cold start, median of %d: function %.2f ms  limit %.2f ms  ratio %.3f\n", repeat,
              medians->function_ms, medians->limit_ms, Ratio(medians->function_ms, medians->limit_ms));
  return 0;
}

// Measures the function to the end before the limit, and prints each line as soon as it is known.
// When the limit fails, the function's line is already out and the status is still 1.
int MemoryCommand(const Options& options) {
  std::string error;
  int connections = 1000;
  int repeat = 3;
  // At least one connection, as the figure is a share per connection, and at least one run, as
  // Median needs a sample.
  if (!options.Number("--idle-connections", connections, error, 1) ||
      !options.Number("--repeat", repeat, error, 1)) {
    return Refuse(error);
  }
  const auto [function, limit] = Servers(options);
  std::printf("memory, median of %d:\n", repeat);
  for (const ServerUnderTest* server : {&function, &limit}) {
    const auto m = MedianMemory(*server, connections, repeat, error);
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

// One line of the report's table, its cells already formatted as text. The `add` helper of
// ReportCommand sets `met` from `miss`, so there an empty `miss` means the target was met.
struct Row {
  std::string measure, target, function, limit, ratio;
  bool met;
  std::string miss;  // by how much the target is missed, when it is
};

// "no, 0.05x over" and the like: the Met column of a missed target.
std::string MetColumn(const Row& row) {
  // `miss` is looked at only for a missed target; a missed row without an amount gets a bare "no".
  if (row.met) return "yes";
  return row.miss.empty() ? "no" : "no, " + row.miss;
}

// Runs the stages in turn, from the sequential load to memory, and turns each into rows. --quick
// cuts rounds, durations and samples but not the targets. Any wrong reply gives status 1; a missed
// target does so only with --strict.
int ReportCommand(const Options& options) {
  std::string error;
  const bool quick = options.Has("--quick");
  const auto [function, limit] = Servers(options);
  // Captures `error` by reference and so prints what the failed stage has just written there.
  // Returns the status, for `return fail(...)`.
  const auto fail = [&](const std::string& what) {
    std::fprintf(stderr, "fnbench: %s: %s\n", what.c_str(), error.c_str());
    return 1;
  };
  // Shared by every call of fmt. Each call returns its own string, so several of them may stand in
  // one list of arguments without overwriting each other.
  char buffer[128];
  const auto fmt = [&](const char* format, double value) {
    std::snprintf(buffer, sizeof buffer, format, value);
    return std::string(buffer);
  };
  // Rows whose target is a ratio to the limit, at most `most` or at least
  // `least`.
  const auto at_most = [&](double ratio, double most) {
    // An empty text means the target is met. A ratio of 1.07 against 1.02 gives "0.05x over". The
    // comparison uses the unrounded ratio, so 1.023 shows as "1.02x" in the table and still
    // misses, by "0.00x".
    return ratio <= most ? std::string() : fmt("%.2fx over", ratio - most);
  };
  const auto at_least = [&](double ratio, double least) {
    // The mirror case, where more is better: 1.05 against a wanted 1.2 gives "0.15x short".
    return ratio >= least ? std::string() : fmt("%.2fx short", least - ratio);
  };
  const auto kib_over = [&](double value, double most) {
    // For rows with a bound in KiB: a difference of 1100 against 1024 gives "76 KiB over", and a
    // negative difference always meets a bound of 0 or more.
    return value <= most ? std::string() : fmt("%.0f KiB over", value - most);
  };
  std::vector<Row> rows;
  const auto add = [&](std::string measure, std::string target, std::string f, std::string l,
                       std::string ratio, std::string miss) {
    // Must be read before `miss` is moved into the row.
    const bool met = miss.empty();
    rows.push_back({std::move(measure), std::move(target), std::move(f), std::move(l), std::move(ratio), met,
                    std::move(miss)});
  };
  // Adds up the wrong replies of both servers over all the load stages. It alone makes the exit
  // status 1 without --strict.
  std::uint64_t errors = 0;

  std::fprintf(stderr, "fnbench: sequential round trips (1 connection x 1 outstanding)\n");
  // The base of the later workloads: they are copied from it and change only what differs, so a
  // new duration here reaches all of them.
  LoadOptions sequential;
  sequential.seconds = quick ? 0.5 : 2;
  sequential.warmup = 2000;
  sequential.progress = true;
  // --quick runs a single round, which also changes how many rounds the par row of the throughput
  // stage asks for.
  auto seq = fnbench::Compare(function, limit, sequential, quick ? 1 : 3, error);
  if (!seq) return fail("sequential");
  errors += seq->function.errors + seq->limit.errors;
  const auto sf = fnbench::Summarise(seq->function.latencies_ns);
  const auto sl = fnbench::Summarise(seq->limit.latencies_ns);
  add("Sequential round trip p50 (1x1)", "<= 1.02x", fmt("%.1f us", sf.p50_us), fmt("%.1f us", sl.p50_us),
      fmt("%.2fx", Ratio(sf.p50_us, sl.p50_us)), at_most(Ratio(sf.p50_us, sl.p50_us), 1.02));
  add("Sequential round trip p99 (1x1)", "<= 1.05x", fmt("%.1f us", sf.p99_us), fmt("%.1f us", sl.p99_us),
      fmt("%.2fx", Ratio(sf.p99_us, sl.p99_us)), at_most(Ratio(sf.p99_us, sl.p99_us), 1.05));
  const double sfc = seq->function.ServerCpuUsPerCall(), slc = seq->limit.ServerCpuUsPerCall();
  // Without this test an unread CPU time of the limit would make the ratio 0 and pass the target.
  // The row is counted as missed instead, with the reason in place of an amount.
  add("Server CPU per call (1x1)", "<= 1.05x", fmt("%.2f us", sfc), fmt("%.2f us", slc),
      fmt("%.2fx", Ratio(sfc, slc)),
      slc > 0 ? at_most(Ratio(sfc, slc), 1.05) : "the limit's CPU time was not read");

  std::fprintf(stderr, "fnbench: throughput (64 connections x 4 outstanding)\n");
  LoadOptions throughput = sequential;
  throughput.connections = 64;
  throughput.depth = 4;
  // Counted over all connections, the warm-up is longer here because 64 x 4 calls are outstanding
  // at once.
  throughput.warmup = 20000;
  auto thr = fnbench::Compare(function, limit, throughput, quick ? 1 : 3, error);
  if (!thr) return fail("throughput");
  errors += thr->function.errors + thr->limit.errors;
  const double fr = thr->function.CallsPerSecond(), lr = thr->limit.CallsPerSecond();
  const RoundRatios round_ratios(*thr);
  // The two rates are pooled over the rounds while the ratio is the median of the rounds' own
  // ratios, so it need not equal the quotient of the two cells beside it.
  add("Throughput (64x4, median of the rounds' ratios)", ">= 1.2x", fmt("%.0f calls/s", fr),
      fmt("%.0f calls/s", lr), fmt("%.2fx", round_ratios.median), at_least(round_ratios.median, 1.2));
  const std::size_t rounds_run = round_ratios.sorted.size();
  const auto rounds_at_par = static_cast<std::size_t>(
      std::ranges::count_if(round_ratios.sorted, [](double ratio) { return ratio >= 1.0; }));
  // One round may fall below par, unless it is the only one: 3 rounds want 2 at 1.0x or more, a
  // single quick round wants itself. With 1 of 3 at par the row reads "1 short".
  const std::size_t rounds_wanted = rounds_run > 1 ? rounds_run - 1 : rounds_run;
  add("Throughput (64x4), rounds at 1.0x or more", "all but one",
      std::to_string(rounds_at_par) + " of " + std::to_string(rounds_run), "",
      fmt("min %.2fx", round_ratios.sorted.front()),
      rounds_at_par >= rounds_wanted ? std::string()
                                     : std::to_string(rounds_wanted - rounds_at_par) + " short");
  const double fc = thr->function.ServerCpuUsPerCall(), lc = thr->limit.ServerCpuUsPerCall();
  add("Server CPU per call (64x4)", "<= 0.8x", fmt("%.2f us", fc), fmt("%.2f us", lc),
      fmt("%.2fx", Ratio(fc, lc)),
      lc > 0 ? at_most(Ratio(fc, lc), 0.8) : "the limit's CPU time was not read");
  const auto tf = fnbench::Summarise(thr->function.latencies_ns);
  const auto tl = fnbench::Summarise(thr->limit.latencies_ns);
  add("Round trip p99 (64x4)", "<= 1.5x", fmt("%.0f us", tf.p99_us), fmt("%.0f us", tl.p99_us),
      fmt("%.2fx", Ratio(tf.p99_us, tl.p99_us)), at_most(Ratio(tf.p99_us, tl.p99_us), 1.5));

  // The floor of a server that batches its replies, the same workload.
  const auto batching_limit = BatchingLimit(options, error);
  if (!batching_limit) return Refuse(error);
  // Names the row and the progress line after the limit really used, so tables made with different
  // --loops values can be told apart.
  const std::string batching_name =
      options.Has("--loops") ? "batching limit, " + options.Text("--loops", "") + " loops" : "batching limit";
  std::fprintf(stderr, "fnbench: throughput against the %s (64 connections x 4 outstanding)\n",
               batching_name.c_str());
  // Starts the function anew against the other limit instead of reusing the rates measured above,
  // so both sides of this ratio come from the same alternating rounds.
  auto bthr = fnbench::Compare(function, *batching_limit, throughput, quick ? 1 : 3, error);
  if (!bthr) return fail("throughput against the " + batching_name);
  errors += bthr->function.errors + bthr->limit.errors;
  const double bfr = bthr->function.CallsPerSecond(), blr = bthr->limit.CallsPerSecond();
  // Judged on the pooled rates, not on the median of the rounds as in the row against the plain
  // limit.
  add("Throughput (64x4) against the " + batching_name, ">= 0.75x", fmt("%.0f calls/s", bfr),
      fmt("%.0f calls/s", blr), fmt("%.2fx", Ratio(bfr, blr)), at_least(Ratio(bfr, blr), 0.75));

  // Large payloads: what reading them costs beside the limit, which reads the
  // same bytes and keeps none.
  std::uint64_t large_function_errors = 0, large_limit_errors = 0;
  // Keeps the label beside the byte count, so that the table and the load cannot disagree.
  struct PayloadCase {
    const char* name;
    std::size_t bytes;
  };
  for (const PayloadCase& size :
       {PayloadCase{"64 KiB", 64 << 10}, PayloadCase{"1 MiB", 1 << 20}, PayloadCase{"6 MiB", 6 << 20}}) {
    std::fprintf(stderr, "fnbench: %s payloads (1 connection x 1 outstanding)\n", size.name);
    LoadOptions large = sequential;
    large.payload_bytes = size.bytes;
    // Large calls take longer, so fewer of them warm the servers up: 500 at 64 KiB, 50 at 1 MiB
    // and 6 MiB.
    large.warmup = size.bytes >= (1u << 20) ? 50 : 500;
    auto cmp = fnbench::Compare(function, limit, large, quick ? 1 : 3, error);
    if (!cmp) return fail(std::string(size.name) + " payloads");
    errors += cmp->function.errors + cmp->limit.errors;
    // Kept per server, since each `cmp` is gone after its turn of the loop and the Errors row at
    // the end still needs the counts.
    large_function_errors += cmp->function.errors;
    large_limit_errors += cmp->limit.errors;
    const std::string label = std::string(" (") + size.name + " payload, 1x1)";
    const double pf = cmp->function.CallsPerSecond(), pl = cmp->limit.CallsPerSecond();
    add("Calls/s" + label, ">= 0.95x", fmt("%.0f calls/s", pf), fmt("%.0f calls/s", pl),
        fmt("%.2fx", Ratio(pf, pl)), at_least(Ratio(pf, pl), 0.95));
    const auto lf = fnbench::Summarise(cmp->function.latencies_ns);
    const auto ll = fnbench::Summarise(cmp->limit.latencies_ns);
    add("Round trip p50" + label, "<= 1.05x", fmt("%.1f us", lf.p50_us), fmt("%.1f us", ll.p50_us),
        fmt("%.2fx", Ratio(lf.p50_us, ll.p50_us)), at_most(Ratio(lf.p50_us, ll.p50_us), 1.05));
    const double cf = cmp->function.ServerCpuUsPerCall(), cl = cmp->limit.ServerCpuUsPerCall();
    add("Server CPU per call" + label, "<= 1.1x", fmt("%.1f us", cf), fmt("%.1f us", cl),
        fmt("%.2fx", Ratio(cf, cl)),
        cl > 0 ? at_most(Ratio(cf, cl), 1.1) : "the limit's CPU time was not read");
  }
  std::fprintf(stderr, "fnbench: throughput at 64 KiB payloads (64 connections x 4 outstanding)\n");
  // Takes the 64 connections, the depth of 4 and the duration from the throughput stage; only the
  // payload and the shorter warm-up differ.
  LoadOptions large_throughput = throughput;
  large_throughput.payload_bytes = 64 << 10;
  large_throughput.warmup = 2000;
  auto lthr = fnbench::Compare(function, limit, large_throughput, quick ? 1 : 3, error);
  if (!lthr) return fail("throughput at 64 KiB payloads");
  errors += lthr->function.errors + lthr->limit.errors;
  large_function_errors += lthr->function.errors;
  large_limit_errors += lthr->limit.errors;
  const double lfr = lthr->function.CallsPerSecond(), llr = lthr->limit.CallsPerSecond();
  add("Throughput (64 KiB payload, 64x4)", ">= 1.0x", fmt("%.0f calls/s", lfr), fmt("%.0f calls/s", llr),
      fmt("%.2fx", Ratio(lfr, llr)), at_least(Ratio(lfr, llr), 1.0));

  std::fprintf(stderr, "fnbench: cold start\n");
  const int repeat = quick ? 5 : 20;
  const auto cold = MedianColdStarts(function, limit, repeat, error);
  if (!cold) return fail("cold start");
  const double cf = cold->function_ms, cl = cold->limit_ms;
  add("Cold start to first Ping reply (median of " + std::to_string(repeat) + ")", "<= 1.15x",
      fmt("%.2f ms", cf), fmt("%.2f ms", cl), fmt("%.2fx", Ratio(cf, cl)), at_most(Ratio(cf, cl), 1.15));

  const int idle = quick ? 200 : 1000;
  const int memory_repeat = quick ? 1 : 3;
  std::fprintf(stderr, "fnbench: memory (median of %d)\n", memory_repeat);
  const auto mf = MedianMemory(function, idle, memory_repeat, error);
  if (!mf) return fail("memory");
  // Same number of connections and repeats as for the function, so the two sets of figures can be
  // set against each other.
  const auto ml = MedianMemory(limit, idle, memory_repeat, error);
  if (!ml) return fail("memory");
  // Starts with a comma so that it can follow the connection count, as in "(1000, median of 3)".
  // Where it stands alone, substr(2) drops the comma and the space, which gives "(median of 3)". A
  // single run leaves it empty, and the brackets go too.
  const std::string of = memory_repeat > 1 ? ", median of " + std::to_string(memory_repeat) : "";
  const long idle_diff = mf->idle_kib - ml->idle_kib;
  // The target is a difference, not a ratio, so the fifth cell holds a signed amount of KiB: 3000
  // against 2500 shows "+500 KiB" and is met.
  add("Idle RSS" + (of.empty() ? "" : " (" + of.substr(2) + ")"), "<= limit + 1024 KiB",
      std::to_string(mf->idle_kib) + " KiB", std::to_string(ml->idle_kib) + " KiB",
      fmt("%+.0f KiB", static_cast<double>(idle_diff)), kib_over(static_cast<double>(idle_diff), 1024));
  // The median of the runs' own growths, because MedianMemory sets the two figures exactly that
  // far apart. The target binds the function alone; the limit's figures are there to compare with.
  const long growth = mf->after_100k_kib - mf->after_10k_kib;
  add("RSS growth, 10k to 100k invokes" + (of.empty() ? "" : " (" + of.substr(2) + ")"), "none (<= 0 KiB)",
      std::to_string(mf->after_10k_kib) + " -> " + std::to_string(mf->after_100k_kib) + " KiB",
      std::to_string(ml->after_10k_kib) + " -> " + std::to_string(ml->after_100k_kib) + " KiB",
      fmt("%+.0f KiB", static_cast<double>(growth)), kib_over(static_cast<double>(growth), 0));
  // Held to a fixed 48 KiB; the ratio to the limit is shown but does not decide the row.
  add("RSS per idle open connection (" + std::to_string(idle) + of + ")", "<= 48 KiB",
      fmt("%.1f KiB", mf->per_connection_kib), fmt("%.1f KiB", ml->per_connection_kib),
      fmt("%.2fx", Ratio(mf->per_connection_kib, ml->per_connection_kib)),
      kib_over(mf->per_connection_kib, 48));
  // The two cells add up each server's errors in the sequential, throughput and large payload
  // stages. The amount in the last column is `errors`, which takes in the runs against the
  // batching limit as well.
  add("Errors (every reply checked)", "0",
      std::to_string(seq->function.errors + thr->function.errors + large_function_errors),
      std::to_string(seq->limit.errors + thr->limit.errors + large_limit_errors), "",
      errors == 0 ? std::string() : std::to_string(errors) + " wrong or missing replies");

  if (options.Has("--plot")) {
    // Sorts the latencies in place before the plots are made from them. The summaries for the rows
    // are taken already, and nothing later relies on the order of arrival.
    for (auto* latencies : {&seq->function.latencies_ns, &seq->limit.latencies_ns,
                            &thr->function.latencies_ns, &thr->limit.latencies_ns}) {
      std::ranges::sort(*latencies);
    }
    // The runs hold pointers into the comparison, not copies of the latencies, so `seq` and `thr`
    // must outlive the WritePlots call.
    const auto runs = [](const fnbench::Comparison& c) {
      return std::vector<fnbench::ServerRun>{{"function", &c.function.latencies_ns, c.function_round_rates},
                                             {"limit", &c.limit.latencies_ns, c.limit_round_rates}};
    };
    const std::string dir = options.Text("--plot", "");
    // A failure to draw comes back as text and ends the command with 1, before the table is
    // printed.
    if (const std::string failure =
            fnbench::WritePlots(dir, {{"1x1", "1 connection x 1 outstanding", runs(*seq)},
                                      {"64x4", "64 connections x 4 outstanding", runs(*thr)}});
        !failure.empty()) {
      std::fprintf(stderr, "fnbench: %s\n", failure.c_str());
      return 1;
    }
    std::fprintf(stderr, "fnbench: pictures in %s: latency-1x1.svg, latency-64x4.svg, rounds.svg\n",
                 dir.c_str());
  }
  // Laid out as a Markdown table, so the output can be pasted into a document as it stands.
  std::printf("\n| Measure | Target | Function | Limit | Function vs limit | Met |\n");
  std::printf("|---|---|---|---|---|---|\n");
  int missed = 0;
  for (const Row& row : rows) {
    std::printf("| %s | %s | %s | %s | %s | %s |\n", row.measure.c_str(), row.target.c_str(),
                row.function.c_str(), row.limit.c_str(), row.ratio.c_str(), MetColumn(row).c_str());
    if (!row.met) ++missed;
  }
  // The last line, for a glance (make bench ends with it).
  std::printf("\n%zu of %zu targets met\n", rows.size() - static_cast<std::size_t>(missed), rows.size());
  // Comes before the look at --strict: wrong replies fail the report whether or not targets were
  // asked to count.
  if (errors != 0) return 1;
  // stdout may be buffered while stderr is not; without the flush the line below could appear
  // ahead of the table when both go to the same place.
  std::fflush(stdout);
  if (missed != 0 && options.Has("--strict")) {
    std::fprintf(stderr, "fnbench: %d of %zu targets missed\n", missed, rows.size());
    return 1;
  }
  return 0;
}

// What each command accepts.
const std::map<std::string, Accepted>& Commands() {
  // Built on the first call and kept for the life of the program, so the reference returned, and
  // the entry main finds in it, stay valid.
  static const std::map<std::string, Accepted> commands = [] {
    // Shared by run and compare. An option that ReadWorkload reads must be listed here too, or
    // Parse refuses it as unknown.
    const std::vector<std::string> workload = {
        "--connections", "--depth",         "--calls",   "--seconds",      "--warmup", "--timeout-ms",
        "--threads",     "--payload-bytes", "--payload", "--payload-file", "--expect"};
    // Takes the names by value and so extends a copy: what is added for run does not show up in
    // compare.
    const auto with = [](std::vector<std::string> names, std::initializer_list<const char*> more) {
      names.insert(names.end(), more.begin(), more.end());
      return names;
    };
    // In each entry the first list holds the options with a value and the second the bare flags.
    // An option in the wrong list would swallow the next argument, or leave its value behind as a
    // stray word.
    return std::map<std::string, Accepted>{
        {"run", {with(workload, {"--port"}), {"--ping"}}},
        {"compare",
         {with(workload, {"--function", "--limit", "--rounds", "--loops", "--a", "--b"}),
          {"--ping", "--batching"}}},
        {"coldstart", {{"--function", "--limit", "--repeat"}, {}}},
        {"memory", {{"--function", "--limit", "--repeat", "--idle-connections"}, {}}},
        {"report", {{"--function", "--limit", "--plot", "--loops"}, {"--quick", "--strict"}}},
    };
  }();
  return commands;
}

}  // namespace

// Settles help, version and the subcommand before any option is parsed, then hands the parsed
// options to one command function, whose result is the exit status.
int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  // Index of the first option: after the program's name and the subcommand.
  int first = 2;
  // Help wins over whatever else the line holds.
  for (int i = 1; i < argc; ++i) {
    // Looks at every argument, values included, so `--payload -h` prints the help as well.
    if (std::string_view(argv[i]) == "-h" || std::string_view(argv[i]) == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  if (command == "--version") {
    std::printf("fnbench %s\n", FN_VERSION);
    return 0;
  }
  // Options without a command: the load of one running server.
  if (command.rfind("-", 0) == 0) {
    // `fnbench --port 8080` becomes `fnbench run --port 8080`; options then start at index 1, as
    // no subcommand takes up a place. --version was dealt with above, or it would be parsed as an
    // option of run.
    command = "run";
    first = 1;
  }
  // Reached with no arguments at all, and with an empty first one.
  if (command.empty()) {
    return Refuse("no command given (run, compare, coldstart, memory or report); fnbench --help tells more");
  }
  // The map serves both as the list of known commands and as the options each takes, so a new
  // command needs an entry here and a branch below.
  const auto accepted = Commands().find(command);
  if (accepted == Commands().end()) {
    return Refuse("unknown command " + command + " (run, compare, coldstart, memory or report)");
  }
  Options options;
  std::string error;
  if (!options.Parse(argc, argv, first, accepted->second, error)) return Refuse(error);
  if (command == "run") return Run(options);
  if (command == "compare") return CompareCommand(options);
  if (command == "coldstart") return ColdStartCommand(options);
  if (command == "memory") return MemoryCommand(options);
  // The lookup above let only the five listed commands through, so what is left is report. A sixth
  // entry without a branch of its own would end up here.
  return ReportCommand(options);
}
