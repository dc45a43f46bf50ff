// fninvoke: calls a function the way the platform does.
//
//   fninvoke [--port P] ping
//   fninvoke [--port P] invoke [--payload JSON | --payload-file F] [--client-context JSON]
//            [--request-id ID] [--trace-id ID] [--arn ARN] [--deadline-ms N]
//   fninvoke run [invoke options] [--ping] [--repeat N] [--concurrency C] -- COMMAND [ARGS...]
//
// Common options: --wire (every message of both directions as annotated hex,
// on stderr), --timeout-ms T (how long to wait for a reply, default 10000),
// --repeat N and --concurrency C (N calls over C connections, a quick load).
// The port defaults to $_LAMBDA_SERVER_PORT, else 9001.
//
// The reply payload goes to stdout with a newline. An error reply goes to
// stderr (message, type, the stack trace one frame a line) and, like a
// failed connection, ends with a non-zero exit status.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fninvoke/function_client.h"
#include "peer/process.h"

namespace {

using namespace std::chrono_literals;
using fninvoke::Error;

struct Settings {
  std::string command;  // ping, invoke or run
  std::optional<std::uint16_t> port;
  bool wire = false;
  bool ping = false;  // run: Ping instead of Invoke
  int repeat = 1;
  int concurrency = 1;
  std::chrono::milliseconds timeout = 10s;
  messages::InvokeRequest request;
  long deadline_ms = 3000;
  std::vector<std::string> program;  // run: what to start
};

int Usage(const std::string& why) {
  std::fprintf(stderr, "fninvoke: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: fninvoke [--port P] [--wire] ping\n"
               "       fninvoke [--port P] [--wire] invoke [--payload JSON | --payload-file F] "
               "[--client-context JSON]\n"
               "                [--request-id ID] [--trace-id ID] [--arn ARN] [--deadline-ms N]\n"
               "       fninvoke [--wire] run [invoke options] [--ping] [--repeat N] [--concurrency C] -- "
               "COMMAND [ARGS...]\n"
               "       common: --timeout-ms T, --repeat N, --concurrency C\n");
  return 2;
}

messages::Bytes ToBytes(const std::string& text) { return messages::Bytes(text.begin(), text.end()); }

bool WholeNumber(const std::string& text, long low, long high, long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && errno == 0 && value >= low && value <= high;
}

// Parses the command line; returns an error text, empty on success.
std::string Parse(int argc, char** argv, Settings& settings) {
  bool have_payload = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      settings.program.assign(argv + i + 1, argv + argc);
      break;
    }
    if (arg == "ping" || arg == "invoke" || arg == "run") {
      if (!settings.command.empty()) return "more than one command given";
      settings.command = arg;
      continue;
    }
    if (arg == "--wire") {
      settings.wire = true;
      continue;
    }
    if (arg == "--ping") {
      settings.ping = true;
      continue;
    }
    if (arg.rfind("--", 0) != 0) return "unexpected argument " + arg;
    if (i + 1 >= argc) return arg + " needs a value";
    const std::string value = argv[++i];
    long number = 0;
    if (arg == "--port") {
      if (!WholeNumber(value, 1, 65535, number)) return "--port must be a port number, not " + value;
      settings.port = static_cast<std::uint16_t>(number);
    } else if (arg == "--payload" || arg == "--payload-file") {
      if (have_payload) return "give --payload or --payload-file once";
      have_payload = true;
      if (arg == "--payload") {
        settings.request.Payload = ToBytes(value);
      } else {
        std::ifstream file(value, std::ios::binary);
        if (!file) return "cannot read " + value;
        settings.request.Payload.assign(std::istreambuf_iterator<char>(file),
                                        std::istreambuf_iterator<char>());
      }
    } else if (arg == "--client-context") {
      settings.request.ClientContext = ToBytes(value);
    } else if (arg == "--request-id") {
      settings.request.RequestId = value;
    } else if (arg == "--trace-id") {
      settings.request.XAmznTraceId = value;
    } else if (arg == "--arn") {
      settings.request.InvokedFunctionArn = value;
    } else if (arg == "--deadline-ms") {
      if (!WholeNumber(value, 0, 1L << 40, settings.deadline_ms)) return "--deadline-ms must be a number";
    } else if (arg == "--timeout-ms") {
      if (!WholeNumber(value, 1, 1L << 30, number)) return "--timeout-ms must be a positive number";
      settings.timeout = std::chrono::milliseconds(number);
    } else if (arg == "--repeat" || arg == "--concurrency") {
      if (!WholeNumber(value, 1, 100'000'000, number)) return arg + " must be a positive number";
      (arg == "--repeat" ? settings.repeat : settings.concurrency) = static_cast<int>(number);
    } else {
      return "unknown option " + arg;
    }
  }
  if (settings.command.empty()) return "no command given (ping, invoke or run)";
  if (settings.command == "run" && settings.program.empty()) return "run needs -- COMMAND [ARGS...]";
  if (settings.command != "run" && !settings.program.empty()) return "only run takes -- COMMAND";
  if (settings.command == "ping") settings.ping = true;
  settings.concurrency = std::min(settings.concurrency, settings.repeat);
  return "";
}

void SetDeadline(Settings& settings) {
  const auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(settings.deadline_ms);
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  settings.request.Deadline.Seconds = nanos / 1'000'000'000;
  settings.request.Deadline.Nanos = nanos % 1'000'000'000;
}

void PrintErrorRecord(const messages::InvokeResponse_Error& error) {
  std::fprintf(stderr, "fninvoke: the function answered with an error\n");
  std::fprintf(stderr, "  message: %s\n", error.Message.c_str());
  std::fprintf(stderr, "  type: %s\n", error.Type.c_str());
  if (!error.StackTrace.empty()) {
    std::fprintf(stderr, "  stack trace:\n");
    for (const auto& frame : error.StackTrace) {
      if (frame == nullptr) continue;
      std::fprintf(stderr, "    %s (%s:%d)\n", frame->Label.c_str(), frame->Path.c_str(), frame->Line);
    }
  }
  if (error.ShouldExit) std::fprintf(stderr, "  should exit: true\n");
}

// What one call ended with.
struct Outcome {
  Error failure;                   // of the connection, the stream or the header
  messages::InvokeResponse reply;  // Invoke only
  bool error_record() const { return failure.ok() && reply.Error != nullptr; }
};

// Makes `count` calls on one connection; `first` gets the first outcome.
// Returns the number of calls that failed.
int CallMany(const Settings& settings, std::uint16_t port, int count, fninvoke::WireDump* wire,
             std::vector<double>& latencies_ms, Outcome* first, std::string& connect_error) {
  peer::Fd fd = fninvoke::Connect(port, connect_error);
  if (!fd.valid()) return count;
  fninvoke::FunctionClient client(std::move(fd), settings.timeout, wire);
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    Outcome outcome;
    const auto start = std::chrono::steady_clock::now();
    outcome.failure = settings.ping ? client.Ping() : client.Invoke(settings.request, outcome.reply);
    latencies_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    // After a failure of the connection or the stream, where the stream
    // stands is unknown: the calls left on this connection count as failed.
    const bool broken = !outcome.failure.ok();
    if (broken || outcome.error_record()) ++failed;
    if (i == 0 && first != nullptr) *first = std::move(outcome);
    if (broken) {
      failed += count - i - 1;
      break;
    }
  }
  return failed;
}

// Makes the calls the settings ask for against `port` and reports them.
int Calls(Settings& settings, std::uint16_t port) {
  SetDeadline(settings);
  std::optional<fninvoke::WireDump> wire;
  if (settings.wire) wire.emplace(stderr);
  const int connections = settings.concurrency;
  Outcome first;
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  std::vector<std::string> connect_errors(static_cast<std::size_t>(connections));
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    const int count = settings.repeat / connections + (c < settings.repeat % connections ? 1 : 0);
    threads.emplace_back([&, c, count] {
      // Only the first connection is shown on the wire, so the dump stays readable.
      failed += CallMany(settings, port, count, c == 0 && wire ? &*wire : nullptr,
                         latencies[static_cast<std::size_t>(c)], c == 0 ? &first : nullptr,
                         connect_errors[static_cast<std::size_t>(c)]);
    });
  }
  for (auto& thread : threads) thread.join();
  if (wire) wire->Finish();

  int status = 0;
  if (!connect_errors[0].empty()) {
    std::fprintf(stderr, "fninvoke: %s\n", connect_errors[0].c_str());
    return 1;
  }
  if (!first.failure.ok()) {
    std::fprintf(stderr, "fninvoke: %s\n", first.failure.message().c_str());
    status = 1;
  } else if (first.error_record()) {
    PrintErrorRecord(*first.reply.Error);
    status = 1;
  } else if (settings.ping) {
    std::printf("ok\n");
  } else {
    std::fwrite(first.reply.Payload.data(), 1, first.reply.Payload.size(), stdout);
    std::printf("\n");
  }
  if (settings.repeat > 1) {
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::ranges::sort(all);
    const auto at = [&](double p) {
      return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
    };
    std::fprintf(
        stderr, "fninvoke: %d calls on %d connections: %d failed; latency ms p50 %.3f p99 %.3f max %.3f\n",
        settings.repeat, connections, failed.load(), at(0.5), at(0.99), all.empty() ? 0.0 : all.back());
    for (const std::string& error : connect_errors) {
      if (!error.empty()) std::fprintf(stderr, "fninvoke: %s\n", error.c_str());
    }
    if (failed.load() != 0) status = 1;
  }
  return status;
}

int RunProgram(Settings& settings) {
  std::string error;
  const auto port = peer::FreeLoopbackPort(error);
  if (!port) {
    std::fprintf(stderr, "fninvoke: %s\n", error.c_str());
    return 1;
  }
  auto child = peer::ChildProcess::Start(settings.program, *port, error);
  if (!child || !peer::WaitUntilAccepting(*child, 10s, error)) {
    std::fprintf(stderr, "fninvoke: %s\n", error.c_str());
    return 1;
  }
  const int status = Calls(settings, *port);
  std::string ended;
  if (!child->Running(&ended)) {
    std::fprintf(stderr, "fninvoke: the function %s during the call\n", ended.c_str());
    return 1;
  }
  child->Stop();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (const std::string error = Parse(argc, argv, settings); !error.empty()) return Usage(error);
  if (settings.command == "run") return RunProgram(settings);
  std::uint16_t port = 9001;
  if (settings.port) {
    port = *settings.port;
  } else if (const char* env = std::getenv("_LAMBDA_SERVER_PORT"); env != nullptr && *env != '\0') {
    long number = 0;
    if (!WholeNumber(env, 1, 65535, number)) return Usage("_LAMBDA_SERVER_PORT is not a port number");
    port = static_cast<std::uint16_t>(number);
  }
  return Calls(settings, port);
}
