#include "fninvoke/serve/serve.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "fninvoke/serve/build_watch.h"
#include "fninvoke/serve/function_host.h"
#include "fninvoke/serve/http_front.h"
#include "fninvoke/serve/http_settings.h"
#include "fninvoke/serve/invocation_log.h"

namespace fninvoke {

static_assert(kDefaultMaxEventBytes == kHttpMostBodyBytes, "one bound for events, in every command");

int Serve(const Settings& settings) {
  // SIGINT, SIGTERM and SIGHUP are taken by one thread with sigwait; blocked
  // here, before any thread starts, they stay blocked in every other thread.
  // The function starts with them unblocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop_signals, signal);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::string watched;
  if (settings.watch) {
    watched = settings.watch_file.empty() ? ExecutableOf(settings.program[0]) : settings.watch_file;
    if (watched.empty()) {
      std::fprintf(stderr, "fninvoke: cannot watch %s: not found on PATH\n", settings.program[0].c_str());
      return 1;
    }
  }
  FunctionHost host({.program = settings.program,
                     .environment = settings.environment,
                     .call_timeout = settings.timeout,
                     .start_timeout = settings.start_timeout,
                     .stop_grace = settings.shutdown_budget + std::chrono::seconds(1),
                     .reloads = settings.watch});
  if (const std::string error = host.Start(); !error.empty()) {
    std::fprintf(stderr, "fninvoke: %s\n", error.c_str());
    return 1;
  }
  std::unique_ptr<BuildWatch> watch;
  if (settings.watch) {
    std::string error;
    watch = BuildWatch::Start(
        watched, [&host] { host.Reload(); }, error);
    if (watch == nullptr) {
      std::fprintf(stderr, "fninvoke: %s\n", error.c_str());
      host.Shutdown();
      return 1;
    }
  }
  httplib::Server server;
  HttpListenSocket listen_socket;
  ApplyHttpSettings(server, listen_socket);
  server.set_payload_max_length(settings.max_event_bytes);
  InvocationLog log(settings.quiet);
  AddRoutes(server, host, log,
            {.timeout = settings.timeout,
             .max_event_bytes = settings.max_event_bytes,
             .error_status = settings.error_status});
  const int port = BindLoopback(server, listen_socket, settings.http_port);
  if (port <= 0) {
    std::fprintf(stderr, "fninvoke: cannot listen on 127.0.0.1:%d (taken, or not allowed)\n",
                 settings.http_port);
    host.Shutdown();
    return 1;
  }
  std::fprintf(stderr, "http://127.0.0.1:%d\n", port);

  std::thread http([&] {
    server.listen_after_bind();
    host.Stop();
  });
  std::thread signals([&] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    host.Stop();
  });
  host.Supervise();  // until a signal, or the HTTP server ended
  watch.reset();
  // Outstanding calls fail at once instead of holding the HTTP threads.
  host.Shutdown();
  server.stop();
  http.join();
  // The signal thread is still waiting when the server ended by itself.
  pthread_kill(signals.native_handle(), SIGTERM);
  signals.join();
  return 0;
}

}  // namespace fninvoke
