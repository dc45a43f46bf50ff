/*
 * Opens real TCP listeners through OpenListener and looks at them from outside, by socket options
 * on the descriptor and by client connects. Where a listener should open without a known port, the
 * address asks for port 0, the kernel picks a free one, and the test reads the number back.
 * Refusals are compared as whole messages.
 */
#include "fnrt/server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fnrt/server/listen_backlog.h"

namespace fnrt::server {
namespace {

// The -1 left behind by a failed getsockopt would pass the nonzero checks of the callers, so the
// expectation in here is what makes such a failure show.
int IntOption(int fd, int level, int option) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, option, &value, &length), 0);
  return value;
}

// The kernel completes the handshake for a listening socket by itself, so this returns true
// without anyone calling accept. A family the host cannot make sockets for counts as not
// connecting.
bool Connects(int family, const char* ip, uint16_t port) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int rc;
  if (family == AF_INET6) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    inet_pton(AF_INET6, ip, &to.sin6_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } else {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, ip, &to.sin_addr);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  close(fd);
  return rc == 0;
}

TEST(ListenerTest, OpensOnFirstIpv4AddressOfLocalhost) {
  OpenedListener opened = OpenListener("localhost:0", SystemListenBacklog());
  ASSERT_FALSE(opened.error) << opened.error.message();
  const Listener& listener = opened.listener;
  ASSERT_TRUE(listener.is_open());
  ASSERT_NE(listener.port(), 0);
  EXPECT_EQ(listener.local_address(), "127.0.0.1:" + std::to_string(listener.port()));

  EXPECT_TRUE(fcntl(listener.fd(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(listener.fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_NE(IntOption(listener.fd(), SOL_SOCKET, SO_REUSEADDR), 0);
  EXPECT_NE(IntOption(listener.fd(), SOL_SOCKET, SO_BROADCAST), 0);
  // Nonzero only once listen has been called, so this tells a listening socket from one that is
  // merely bound.
  EXPECT_NE(IntOption(listener.fd(), SOL_SOCKET, SO_ACCEPTCONN), 0);

  EXPECT_TRUE(Connects(AF_INET, "127.0.0.1", listener.port()));
  EXPECT_FALSE(Connects(AF_INET6, "::1", listener.port()));
}

TEST(ListenerTest, PortInUseIsRefusedWithBindText) {
  OpenedListener first = OpenListener("localhost:0", SystemListenBacklog());
  ASSERT_FALSE(first.error) << first.error.message();
  const std::string port = std::to_string(first.listener.port());
  // `first` is still alive here and holds the port; SO_REUSEADDR does not let a second socket bind
  // an address that another is listening on.
  OpenedListener second = OpenListener("localhost:" + port, SystemListenBacklog());
  ASSERT_TRUE(second.error);
  EXPECT_EQ(second.error.message(), "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
  EXPECT_FALSE(second.listener.is_open());
}

TEST(ListenerTest, AddressRefusalComesBeforeAnySocket) {
  OpenedListener opened = OpenListener("localhost:65536", SystemListenBacklog());
  ASSERT_TRUE(opened.error);
  // Names no resolved address and no failed step, unlike the bind message in the test above.
  EXPECT_EQ(opened.error.message(), "listen tcp: address 65536: invalid port");
}

TEST(ListenerTest, ClosesItsSocketWhenDestroyed) {
  uint16_t port = 0;
  {
    OpenedListener opened = OpenListener("localhost:0", SystemListenBacklog());
    ASSERT_FALSE(opened.error);
    // The move leaves the source without a socket, so `moved` alone closes it at the end of this
    // block. The port is copied out first because the connect has to come after that.
    Listener moved = std::move(opened.listener);
    EXPECT_FALSE(opened.listener.is_open());
    port = moved.port();
  }
  EXPECT_FALSE(Connects(AF_INET, "127.0.0.1", port));
}

}  // namespace
}  // namespace fnrt::server
