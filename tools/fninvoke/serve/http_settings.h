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

inline void ApplyHttpSettings(httplib::Server& server) {
  server.new_task_queue = [] { return new httplib::ThreadPool(kHttpThreads); };
  server.set_keep_alive_max_count(kHttpKeepAliveRequests);
  server.set_keep_alive_timeout(kHttpKeepAliveSeconds);
  server.set_payload_max_length(kHttpMostBodyBytes);
  server.set_tcp_nodelay(true);
  // The library's default adds SO_REUSEPORT, with which a second server on a
  // port already served binds it too and silently takes half of its
  // connections; a taken port must be refused.
  server.set_socket_options([](int sock) {
    const int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
}

}  // namespace fninvoke
