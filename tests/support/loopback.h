#pragma once

// Connections to the loopback addresses that tests listen on.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "peer/process.h"

namespace test_support {

// A connected socket to the loopback address of `family` (AF_INET or
// AF_INET6) on `port`, or -1 with errno set. One attempt.
inline int ConnectOnce(int family, std::uint16_t port) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  if (family == AF_INET6) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    to.sin6_addr = in6addr_loopback;
    rc = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else {
    const sockaddr_in to = peer::LoopbackAddress(port);
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  if (rc != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace test_support
