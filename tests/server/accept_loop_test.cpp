#include "fnrt/server/accept_loop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fnrt/server/listen_backlog.h"
#include "support/eventually.h"
#include "support/loopback.h"

namespace fnrt::server {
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
      if (got < 0) usleep(1000);  // pacing the retries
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

// The shortage reports of an accept loop.
class Reports {
 public:
  void Add(const base::Error& failure) {
    std::lock_guard lock(mutex_);
    texts_.push_back(failure.message());
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

TEST(AcceptLoopTest, ShortageOfDescriptorsIsReportedOncePerEpisodeAndWaitedOut) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' run-time needs descriptors of its own";
#endif
  OpenedListener opened = OpenListener("localhost:0", SystemListenBacklog());
  ASSERT_FALSE(opened.error) << opened.error.message();
  const Listener& listener = opened.listener;
  Accepted accepted;
  Reports reports;
  auto loop = std::async(std::launch::async, [&] {
    return AcceptConnections(
        listener, [&](int fd) { accepted.Add(fd); },
        [&](const base::Error& failure) { reports.Add(failure); });
  });
  const int first = ConnectTo(listener.port());
  accepted.WaitFor(1);

  // Made before descriptors run out: a spare to give back, and two clients.
  const int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int clients[2] = {socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0),
                          socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  // Every number below the lowest free one is in use: a limit there leaves
  // none to open.
  const int lowest_free = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(lowest_free);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none_left = saved;
  none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none_left), 0);

  const sockaddr_in to = peer::LoopbackAddress(listener.port());
  const std::string shortage = "accept tcp " + listener.local_address() + ": accept4: too many open files";
  // First episode: reported once however often the loop tries again, and
  // however often a descriptor comes free and is taken again within it.
  ASSERT_EQ(connect(clients[0], reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  EXPECT_TRUE(test_support::Eventually([&] { return reports.texts().size() == 1; }));
  // A window of several tries in which nothing more is reported.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(reports.texts(), std::vector<std::string>{shortage});
  close(spare);
  accepted.WaitFor(2);
  ASSERT_EQ(connect(clients[1], reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  // A window in which nothing is reported: short again at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(reports.texts(), std::vector<std::string>{shortage});
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  accepted.WaitFor(3);

  // A second episode, once a shortage comes more than kShortageEpisodeEnd
  // after the last: a wait past the episode's end on purpose.
  std::this_thread::sleep_for(kShortageEpisodeEnd + std::chrono::milliseconds(200));
  const int last_client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int lowest_free_now = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(lowest_free_now);
  none_left.rlim_cur = static_cast<rlim_t>(lowest_free_now);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none_left), 0);
  ASSERT_EQ(connect(last_client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  EXPECT_TRUE(test_support::Eventually([&] { return reports.texts().size() == 2; }));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::vector<int> fds = accepted.WaitFor(4);
  EXPECT_EQ(reports.texts(), (std::vector<std::string>{shortage, shortage}));
  close(last_client);

  ASSERT_EQ(shutdown(listener.fd(), SHUT_RDWR), 0);
  EXPECT_EQ(loop.get().message(), "accept tcp " + listener.local_address() + ": accept4: invalid argument");
  for (int fd : fds) close(fd);
  for (int fd : clients) close(fd);
  close(first);
}

}  // namespace
}  // namespace fnrt::server
