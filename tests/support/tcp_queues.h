#pragma once

// The queues of a loopback TCP connection as the kernel holds them, read
// from /proc/<pid>/net/tcp: a test waits on them for the bytes it sent to
// have been read by the process at the other end.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace test_support {

struct Queues {
  long send = -1;     // bytes not yet acknowledged by the other end
  long receive = -1;  // bytes not yet read by the socket's owner
};

// The queues of the TCP socket from port `local` to port `remote` on
// loopback, from /proc/<pid>/net/tcp; both -1 when there is none.
inline Queues QueuedBytes(pid_t pid, std::uint16_t local, std::uint16_t remote) {
  std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    unsigned local_ip = 0, local_port = 0, remote_ip = 0, remote_port = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*u: %x:%x %x:%x %x %lx:%lx", &local_ip, &local_port, &remote_ip,
                    &remote_port, &state, &tx, &rx) == 7 &&
        local_port == local && remote_port == remote) {
      return {static_cast<long>(tx), static_cast<long>(rx)};
    }
  }
  return {};
}

// The local port of the IPv4 socket `fd`.
inline std::uint16_t LocalPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

}  // namespace test_support
