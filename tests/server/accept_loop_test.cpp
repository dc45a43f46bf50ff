#include "fnrt/server/accept_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "fnrt/server/listen_backlog.h"
#include "support/loopback.h"

namespace server {
namespace {

int ConnectTo(uint16_t port) {
  const int fd = test_support::ConnectOnce(AF_INET, port);
  EXPECT_GE(fd, 0);
  return fd;
}

// Collects the connections the loop hands over.
class Accepted {
 public:
  void Add(int fd) {
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
    changed_.notify_all();
  }
  std::vector<int> WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return fds_.size() >= count; });
    return fds_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> fds_;
};

TEST(AcceptLoopTest, HandsOverEachConnectionReadyToServeAndReportsFailure) {
  OpenedListener opened = OpenListener("localhost:0", SystemListenBacklog());
  ASSERT_FALSE(opened.error) << opened.error.message();
  const Listener& listener = opened.listener;
  Accepted accepted;
  auto loop = std::async(std::launch::async,
                         [&] { return AcceptConnections(listener, [&](int fd) { accepted.Add(fd); }); });

  // The loop waits while nothing is pending, then takes every connection.
  const int first = ConnectTo(listener.port());
  const int second = ConnectTo(listener.port());
  const std::vector<int> fds = accepted.WaitFor(2);
  for (int fd : fds) {
    int nodelay = 0;
    socklen_t length = sizeof nodelay;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
    EXPECT_NE(nodelay, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int keepalive = 1;
    length = sizeof keepalive;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepalive, &length), 0);
    EXPECT_EQ(keepalive, 0);
  }
  // The accepted socket talks to the client.
  ASSERT_EQ(write(first, "x", 1), 1);
  char byte = 0;
  int got = -1;
  for (int fd : fds) {
    for (int tries = 0; tries < 1000 && got < 0; ++tries) {
      got = static_cast<int>(read(fd, &byte, 1));
      if (got < 0) usleep(1000);
    }
    if (got == 1) break;
  }
  EXPECT_EQ(got, 1);
  EXPECT_EQ(byte, 'x');

  // Shutting the listener down makes accept fail for good: the loop returns
  // with the failure's text.
  ASSERT_EQ(shutdown(listener.fd(), SHUT_RDWR), 0);
  const base::Error failure = loop.get();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure.message(), "accept tcp " + listener.local_address() + ": accept4: invalid argument");
  for (int fd : fds) close(fd);
  close(first);
  close(second);
}

}  // namespace
}  // namespace server
