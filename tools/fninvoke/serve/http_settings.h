#pragma once

// The HTTP server settings of fninvoke serve, shared with the benchmark's
// plain HTTP server so that the two are measured alike.
//
// The library serves each connection on one thread of its pool for as long
// as the connection is kept alive, so the pool bounds how many HTTP
// connections are served at once; more wait for a thread.

#include <httplib.h>
#include <sys/socket.h>

#include <cstddef>

namespace fninvoke {

inline constexpr std::size_t kHttpThreads = 64;
inline constexpr std::size_t kHttpKeepAliveRequests = 100000;  // per connection, then it is closed
inline constexpr int kHttpKeepAliveSeconds = 5;                // idle time before a connection is closed
inline constexpr std::size_t kHttpMostBodyBytes = 6u << 20;    // a longer body is refused with 413

// The listening socket, seen while the library makes it.
struct HttpListenSocket {
  int fd = -1;
};

inline void ApplyHttpSettings(httplib::Server& server, HttpListenSocket& listen_socket) {
  server.new_task_queue = [] { return new httplib::ThreadPool(kHttpThreads); };
  server.set_keep_alive_max_count(kHttpKeepAliveRequests);
  server.set_keep_alive_timeout(kHttpKeepAliveSeconds);
  server.set_payload_max_length(kHttpMostBodyBytes);
  server.set_tcp_nodelay(true);
  // The library's default adds SO_REUSEPORT, with which a second server on a
  // port already served binds it too and silently takes half of its
  // connections; a taken port must be refused.
  server.set_socket_options([&listen_socket](int sock) {
    const int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    listen_socket.fd = sock;
  });
}

// Binds the server to 127.0.0.1:`port` (0: the system picks) and returns the
// port, or -1 when it is taken or not allowed. The library listens with a
// backlog of 5, so that a burst of new connections (a load tool starting 64)
// overflows it and the dropped ones wait a second for the retry of their
// SYN; listening again on the bound socket raises the backlog to the
// system's most.
inline int BindLoopback(httplib::Server& server, const HttpListenSocket& listen_socket, int port) {
  const int bound =
      port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound > 0 && listen_socket.fd >= 0) ::listen(listen_socket.fd, SOMAXCONN);
  return bound > 0 ? bound : -1;
}

}  // namespace fninvoke
