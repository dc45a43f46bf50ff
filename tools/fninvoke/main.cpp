// fninvoke: calls a function the way the platform does. The command line
// and what each option does are in command_line.h and its usage text
// (fninvoke --help).
//
// The reply payload goes to stdout with a newline. An error reply goes to
// stderr (message, type, the stack trace one frame a line) and, like a
// failed connection, ends with exit status 1; a refused command line ends
// with 2. Every failure is one line on stderr, apart from the error record.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fninvoke/command_line.h"
#include "fninvoke/function_client.h"
#include "fninvoke/serve/serve.h"
#include "fnrt/base/system_error_text.h"
#include "peer/port_text.h"
#include "peer/process.h"

namespace {

using namespace std::chrono_literals;
using fninvoke::Error;

using fninvoke::Settings;

// A refused command line: one line, exit status 2.
int Refuse(const std::string& why) {
  std::fprintf(stderr, "fninvoke: %s\n", why.c_str());
  return 2;
}

void SetDeadline(Settings& settings) {
  const auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(settings.deadline_ms);
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
  settings.request.Deadline.Seconds = nanos / 1'000'000'000;
  settings.request.Deadline.Nanos = nanos % 1'000'000'000;
}

void PrintErrorRecord(const fnrt::messages::InvokeResponse_Error& error) {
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

// A request id as the platform makes them: a random (version 4) UUID.
std::string NewRequestId(std::mt19937_64& random) {
  const std::uint64_t high = (random() & ~std::uint64_t{0xF000}) | 0x4000;
  const std::uint64_t low = (random() & ~(std::uint64_t{3} << 62)) | (std::uint64_t{2} << 62);
  char text[37];
  std::snprintf(
      text, sizeof text, "%08llx-%04llx-%04llx-%04llx-%012llx", static_cast<unsigned long long>(high >> 32),
      static_cast<unsigned long long>((high >> 16) & 0xFFFF), static_cast<unsigned long long>(high & 0xFFFF),
      static_cast<unsigned long long>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
  return text;
}

// What one call ended with.
struct Outcome {
  Error failure;                         // of the connection, the stream or the header
  fnrt::messages::InvokeResponse reply;  // Invoke only
  bool error_record() const { return failure.ok() && reply.Error != nullptr; }
};

// Makes `count` calls on one connection; `first` gets the first outcome.
// Returns the number of calls that failed.
int CallMany(const Settings& settings, std::uint16_t port, int count, fninvoke::WireDump* wire,
             std::vector<double>& latencies_ms, Outcome* first, std::string& connect_error) {
  peer::Fd fd = fninvoke::Connect(port, connect_error);
  if (!fd.valid()) return count;
  fninvoke::FunctionClient client(std::move(fd), settings.timeout, wire);
  // Each call gets a request id of its own unless one was given.
  fnrt::messages::InvokeRequest request;
  std::mt19937_64 random(std::random_device{}());
  if (!settings.ping) request = settings.request;
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    Outcome outcome;
    if (!settings.ping && !settings.request_id_given) request.RequestId = NewRequestId(random);
    const auto start = std::chrono::steady_clock::now();
    outcome.failure = settings.ping ? client.Ping() : client.Invoke(request, outcome.reply);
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
// When the first call fails, `explain` (if set) may give a better reason
// than the connection's, such as how the function ended.
int Calls(Settings& settings, std::uint16_t port,
          const std::function<std::string(const Error&)>& explain = {}) {
  SetDeadline(settings);
  std::optional<fninvoke::WireDump> wire;
  if (settings.wire) wire.emplace(stderr);
  const int connections = settings.concurrency;
  Outcome first;
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  std::vector<std::string> connect_errors(static_cast<std::size_t>(connections));
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  const auto started = std::chrono::steady_clock::now();
  for (int c = 0; c < connections; ++c) {
    const int count = settings.repeat / connections + (c < settings.repeat % connections ? 1 : 0);
    try {
      threads.emplace_back([&, c, count] {
        // Only the first connection is shown on the wire, so the dump stays readable.
        failed += CallMany(settings, port, count, c == 0 && wire ? &*wire : nullptr,
                           latencies[static_cast<std::size_t>(c)], c == 0 ? &first : nullptr,
                           connect_errors[static_cast<std::size_t>(c)]);
      });
    } catch (const std::system_error& error) {
      // The system would not give another thread: the calls made so far
      // finish, and the run fails with the reason.
      for (auto& thread : threads) thread.join();
      std::fprintf(stderr, "fninvoke: cannot start the thread of connection %d: %s\n", c + 1,
                   fnrt::base::SystemErrorText(error.code().value()).c_str());
      return 1;
    }
  }
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (wire) wire->Finish();

  int status = 0;
  if (!connect_errors[0].empty()) {
    std::fprintf(stderr, "fninvoke: %s\n", connect_errors[0].c_str());
    return 1;
  }
  if (!first.failure.ok()) {
    std::string reason = explain ? explain(first.failure) : std::string();
    if (reason.empty() && (first.failure.Is(fnrt::base::ErrorCode::kEndOfStream) ||
                           first.failure.Is(fnrt::base::ErrorCode::kUnexpectedEnd))) {
      reason = "the function closed the connection without a reply";
    }
    std::fprintf(stderr, "fninvoke: %s\n", (reason.empty() ? first.failure.message() : reason).c_str());
    status = 1;
  } else if (first.error_record()) {
    PrintErrorRecord(*first.reply.Error);
    status = 1;
  } else if (settings.ping) {
    std::printf("ok\n");
  } else {
    std::fwrite(first.reply.Payload.data(), 1, first.reply.Payload.size(), stdout);
    std::printf("\n");
    // Passed on whole, but the platform would not take it.
    if (first.reply.Payload.size() > settings.max_event_bytes) {
      std::fprintf(stderr,
                   "fninvoke: warning: the reply is %zu bytes, more than the %zu of --max-event-bytes\n",
                   first.reply.Payload.size(), settings.max_event_bytes);
    }
  }
  if (settings.repeat > 1) {
    std::vector<double> all;
    for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::ranges::sort(all);
    const auto at = [&](double p) {
      return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
    };
    std::fprintf(
        stderr,
        "fninvoke: %d calls on %d connections: %d failed; %.0f calls/s; latency ms p50 %.3f p99 %.3f "
        "max %.3f\n",
        settings.repeat, connections, failed.load(), seconds > 0 ? settings.repeat / seconds : 0.0, at(0.5),
        at(0.99), all.empty() ? 0.0 : all.back());
    for (const std::string& error : connect_errors) {
      if (!error.empty()) std::fprintf(stderr, "fninvoke: %s\n", error.c_str());
    }
    if (failed.load() != 0) status = 1;
  }
  return status;
}

// Pings the function again and again, without printing, until it answers
// or settings.wait has passed. Returns why it never answered, or empty.
std::string WaitUntilAnswering(const Settings& settings, std::uint16_t port) {
  const auto give_up = std::chrono::steady_clock::now() + *settings.wait;
  for (;;) {
    std::string error;
    peer::Fd fd = fninvoke::Connect(port, error);
    if (fd.valid()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      fninvoke::FunctionClient client(std::move(fd), std::clamp(left, 1ms, settings.timeout), nullptr);
      const Error failure = client.Ping();
      if (failure.ok()) return "";
      error = failure.message();
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%g", static_cast<double>(settings.wait->count()) / 1000);
      return std::string("no answer within ") + seconds + " s: " + error;
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(50ms, give_up - std::chrono::steady_clock::now()));
  }
}

// The function that run started, as the thread that takes the stop signals
// sees it: a pidfd, so that signalling it and waiting for its end never meet
// a process that reused its id, and never reap it from under the main
// thread.
struct StartedFunction {
  std::mutex mutex;  // held while the function is being started, and by the stop
  int pidfd = -1;
};

// The C library's declarations of these lack C linkage in some versions:
// the system calls are made directly.
int OpenPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int SendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Sends the function SIGTERM, so that its shutdown hook runs, and SIGKILL
// when it has not ended `grace` later; returns once it has ended.
void StopFunction(int pidfd, std::chrono::milliseconds grace) {
  if (pidfd < 0) return;
  const auto ended_within = [pidfd](std::chrono::milliseconds limit) {
    pollfd ended{pidfd, POLLIN, 0};
    int polled;
    do {
      polled = ::poll(&ended, 1, static_cast<int>(limit.count()));
    } while (polled < 0 && errno == EINTR);
    return polled != 0;
  };
  if (SendSignal(pidfd, SIGTERM) != 0) return;  // already gone
  if (ended_within(grace)) return;
  SendSignal(pidfd, SIGKILL);
  (void)ended_within(std::chrono::milliseconds(-1));
}

int RunStarted(Settings& settings, StartedFunction& started, std::chrono::milliseconds grace);

int RunProgram(Settings& settings) {
  // SIGTERM, SIGINT and SIGHUP, from a terminal or from another process,
  // are taken by one thread, which stops the function and ends fninvoke with
  // 128 + the signal's number; they are blocked here, before any thread
  // starts, and the function starts with them unblocked. Should fninvoke be
  // killed outright, the function gets SIGKILL as its parent-death signal.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, signal);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  StartedFunction started;
  const auto grace = settings.shutdown_budget + 1s;
  std::thread([&started, stop_signals, grace] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    // Holding the lock for good: a function not yet started never is.
    started.mutex.lock();
    StopFunction(started.pidfd, grace);
    std::fflush(stdout);
    std::_Exit(128 + signal);
  }).detach();
  const int status = RunStarted(settings, started, grace);
  // A stop signal already taken decides how fninvoke ends: its thread holds
  // the lock until then.
  started.mutex.lock();
  return status;
}

int RunStarted(Settings& settings, StartedFunction& started, std::chrono::milliseconds grace) {
  std::string error;
  const auto port = peer::FreeLoopbackPort(error);
  if (!port) {
    std::fprintf(stderr, "fninvoke: %s\n", error.c_str());
    return 1;
  }
  // What the function prints goes to stderr: stdout is the reply's.
  std::optional<peer::ChildProcess> child;
  {
    std::lock_guard lock(started.mutex);
    child = peer::ChildProcess::Start(settings.program, *port,
                                      {.dies_with_parent = true,
                                       .output = peer::ChildProcess::Output::kToStderr,
                                       .environment = settings.environment},
                                      error);
    if (child) started.pidfd = OpenPidfd(child->pid());
  }
  if (!child) {
    std::fprintf(stderr, "fninvoke: %s\n", error.c_str());
    return 1;
  }
  if (!peer::WaitUntilAccepting(*child, settings.start_timeout, error)) {
    // Still running: it never listened in time. Otherwise the error says how it ended.
    if (child->Running()) {
      error = "the function did not accept on port " + std::to_string(*port) + " within " +
              std::to_string(settings.start_timeout.count()) + " ms (--start-timeout-ms)";
    }
    std::fprintf(stderr, "fninvoke: %s\n", error.c_str());
    return 1;
  }
  // A call that breaks off is most often the function's end: wait a little
  // for it, so that the reason given is how it ended rather than the end of
  // the stream. A call that timed out is told as such, at once.
  std::string ended;
  bool told = false;
  const auto how_it_ended = [&](const Error& failure) -> std::string {
    if (failure.Is(fnrt::base::ErrorCode::kDeadlineExceeded)) return "";
    const auto give_up = std::chrono::steady_clock::now() + 2s;
    while (child->Running(&ended)) {
      if (std::chrono::steady_clock::now() > give_up) return "";
      std::this_thread::sleep_for(1ms);
    }
    told = true;
    return "the function " + ended + " during the call";
  };
  const int status = Calls(settings, *port, how_it_ended);
  if (!child->Running(&ended)) {
    if (!told) std::fprintf(stderr, "fninvoke: the function %s during the call\n", ended.c_str());
    return 1;
  }
  {
    std::lock_guard lock(started.mutex);
    child->Stop(grace);
    ::close(started.pidfd);
    started.pidfd = -1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (const std::string error = fninvoke::ParseCommandLine(argc, argv, settings); !error.empty()) {
    return Refuse(error);
  }
  if (settings.help) {
    std::fputs(fninvoke::Usage(settings.command).c_str(), stdout);
    return 0;
  }
  if (settings.version) {
    std::printf("fninvoke %s\n", FN_VERSION);
    return 0;
  }
  if (settings.command == "run") return RunProgram(settings);
  if (settings.command == "serve") return fninvoke::Serve(settings);
  std::uint16_t port = 9001;
  if (settings.port) {
    port = *settings.port;
  } else if (const char* env = std::getenv("_LAMBDA_SERVER_PORT"); env != nullptr && *env != '\0') {
    const auto number = peer::ReadPort(env);
    if (!number) {
      return Refuse(
          std::string("_LAMBDA_SERVER_PORT must be a port number from 1 to 65535 or a service name, not ") +
          env + "; --port names one");
    }
    port = *number;
  }
  if (settings.wait) {
    if (const std::string error = WaitUntilAnswering(settings, port); !error.empty()) {
      std::fprintf(stderr, "fninvoke: %s\n", error.c_str());
      return 1;
    }
  }
  return Calls(settings, port);
}
