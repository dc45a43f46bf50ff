// Serves one whole connection on arbitrary bytes: the function's real service,
// registered in a fresh ServiceRegistry, serves one end of a socket pair; the
// input is written to the other end, whose sending side is then shut down,
// and every reply is read until the served end closes. Nothing may crash,
// leak, overflow or hang: a connection still open kCloseWithin after its
// input ended is reported as a hang.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "fnrt/invocation/function_environment.h"
#include "fnrt/invocation/function_service.h"
#include "fnrt/invocation/handler_wrapper.h"
#include "fnrt/rpc/log_sink.h"
#include "fnrt/rpc/serve.h"
#include "fnrt/rpc/service_registry.h"
#include "fnrt/rpc/serving_runtime.h"
#include "handler.h"

namespace {

constexpr std::chrono::milliseconds kCloseWithin{5000};

// Where the serving of every input logs.
fnrt::rpc::LogSink& Log() {
  static fnrt::rpc::StderrLogSink* const log = new fnrt::rpc::StderrLogSink;
  return *log;
}

// The service is fixed once registered, as in the process; it is shared by
// every input. The serving runtime is fresh per input, so every input meets a
// process that has encoded nothing yet.
const fnrt::rpc::ServiceRegistry& FunctionRegistry() {
  static const fnrt::rpc::ServiceRegistry* const registry = [] {
    static const fnrt::invocation::FunctionEnvironment environment;
    auto* function = new fnrt::invocation::Function(fnrt::invocation::HandlerWrapper(Handler), environment);
    auto* r = new fnrt::rpc::ServiceRegistry;
    if (r->Register(*function,
                    {fnrt::rpc::Method("Invoke", &fnrt::invocation::Function::Invoke),
                     fnrt::rpc::Method("Ping", &fnrt::invocation::Function::Ping)},
                    Log())) {
      std::abort();
    }
    return r;
  }();
  return *registry;
}

void WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) break;  // the served end has closed: the rest is not wanted
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
}

// Reads replies until the served end closes; false when it stays open too long.
bool DrainUntilClosed(int fd) {
  const auto until = std::chrono::steady_clock::now() + kCloseWithin;
  std::uint8_t chunk[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) == 0) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fnrt::rpc::ServiceRegistry& registry = FunctionRegistry();
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const int peer = fds[1];
  {
    // Its destruction waits until the reading and every call have ended.
    fnrt::rpc::ServingRuntime runtime;
    fnrt::rpc::ServeConnectionAsync(fds[0], registry, Log(), runtime);
    std::thread writer(WriteAll, peer, data, size);
    const bool closed = DrainUntilClosed(peer);
    if (!closed) {
      std::fprintf(stderr, "connection still open %lld ms after its input ended\n",
                   static_cast<long long>(kCloseWithin.count()));
      std::abort();
    }
    writer.join();
  }
  ::close(peer);
  return 0;
}
