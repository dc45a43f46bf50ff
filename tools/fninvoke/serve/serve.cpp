#include "fninvoke/serve/serve.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include "fninvoke/serve/function_host.h"
#include "fninvoke/serve/http_front.h"
#include "fninvoke/serve/http_settings.h"
#include "fninvoke/serve/invocation_log.h"

namespace fninvoke {

int Serve(const Settings& settings) {
  // SIGINT and SIGTERM are taken by one thread with sigwait; blocked here,
  // before any thread starts, they stay blocked in every other thread. The
  // function starts with them unblocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  FunctionHost host(settings.program, settings.timeout);
  if (const std::string error = host.Start(); !error.empty()) {
    std::fprintf(stderr, "fninvoke: %s\n", error.c_str());
    return 1;
  }
  httplib::Server server;
  HttpListenSocket listen_socket;
  ApplyHttpSettings(server, listen_socket);
  InvocationLog log(settings.quiet);
  AddRoutes(server, host, log, settings.timeout);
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
