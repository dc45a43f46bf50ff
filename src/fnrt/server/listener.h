#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "fnrt/base/error.h"

namespace fnrt::server {

// The process's listening TCP socket: non-blocking, closed on exec, bound to
// one address. Owns the descriptor and closes it when destroyed.
class Listener {
 public:
  Listener() = default;
  Listener(int fd, std::string local_address, uint16_t port)
      : fd_(fd), local_address_(std::move(local_address)), port_(port) {}
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // The bound address as "IP:PORT" ("[IP]:PORT" for IPv6), with the port the
  // system actually gave.
  const std::string& local_address() const { return local_address_; }
  uint16_t port() const { return port_; }

  // Gives up ownership of the descriptor, leaving the listener closed.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  std::string local_address_;
  uint16_t port_ = 0;
};

struct OpenedListener {
  Listener listener;
  base::Error error;  // null on success
};

// Opens the listener for "host:port" (see ParseListenAddress for the port
// forms): resolves the host through the system resolver, takes its first IPv4
// address (else its first address), creates the socket with SO_BROADCAST and
// SO_REUSEADDR on (and IPV6_V6ONLY off for IPv6), binds and listens with
// `backlog`. Failure texts: the address refusals of ParseListenAddress,
// "listen tcp: lookup HOST: REASON" when resolution fails, and
// "listen tcp IP:PORT: CALL: REASON" when a socket call fails, for example
// "listen tcp 127.0.0.1:9001: bind: address already in use".
OpenedListener OpenListener(std::string_view address, int backlog);

}  // namespace fnrt::server
