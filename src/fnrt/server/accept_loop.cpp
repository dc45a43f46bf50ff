#include "fnrt/server/accept_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "fnrt/base/system_error_text.h"

namespace fnrt::server {
namespace {

base::Error AcceptFailure(const Listener& listener, const char* call, int error_number) {
  return base::Error::Text("accept tcp " + listener.local_address() + ": " + call + ": " +
                           base::SystemErrorText(error_number));
}

// Blocks until the listener has a connection to accept (or an error to report).
base::Error WaitForConnection(const Listener& listener) {
  pollfd waiting{listener.fd(), POLLIN, 0};
  while (poll(&waiting, 1, -1) < 0) {
    if (errno != EINTR) return AcceptFailure(listener, "poll", errno);
  }
  return {};
}

// Failures that last only until descriptors or memory are given back.
bool IsShortage(int error_number) {
  return error_number == EMFILE || error_number == ENFILE || error_number == ENOBUFS ||
         error_number == ENOMEM;
}

}  // namespace

base::Error AcceptConnections(const Listener& listener, const ConnectionServer& serve,
                              const ShortageReport& report_shortage) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> short_until;  // the end of the last shortage's pause
  std::chrono::milliseconds pause = kFirstShortagePause;
  for (;;) {
    const int fd = accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int failure = errno;
      if (failure == EAGAIN || failure == EWOULDBLOCK) {
        if (base::Error error = WaitForConnection(listener)) return error;
        continue;
      }
      if (failure == EINTR || failure == ECONNABORTED) continue;
      if (!IsShortage(failure)) return AcceptFailure(listener, "accept4", failure);
      if (!short_until || Clock::now() - *short_until > kShortageEpisodeEnd) {
        if (report_shortage) report_shortage(AcceptFailure(listener, "accept4", failure));
      }
      // The connection waits in the listen queue meanwhile; polling would
      // find it ready at once, so the pause is a plain sleep.
      std::this_thread::sleep_for(pause);
      pause = std::min(2 * pause, kLongestShortagePause);
      short_until = Clock::now();
      continue;
    }
    pause = kFirstShortagePause;
    // Small replies leave at once. A failure here (the peer may already have
    // reset the connection) shows up on the connection's first read or write.
    const int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    serve(fd);
  }
}

}  // namespace fnrt::server
