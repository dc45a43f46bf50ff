#include "fnrt/server/start_operation.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "fnrt/server/listen_backlog.h"
#include "fnrt/server/listener.h"

namespace server {
namespace {

const auto kSomeInstant = std::chrono::system_clock::from_time_t(1257894245);

ProcessLog& TestLog() {
  static ProcessLog log(
      STDERR_FILENO, [] { return kSomeInstant; }, LogTimeZone::kUtc);
  return log;
}

uint16_t FreePort() {
  OpenedListener probe = OpenListener("localhost:0", SystemListenBacklog());
  return probe.listener.port();  // closed again when the probe goes
}

bool ConnectsTo(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  close(fd);
  return connected;
}

const char kStamp[] = "2009/11/10 23:04:05 ";

TEST(StartOperationDeathTest, ListenerFailureIsFatalBeforeRegistration) {
  EXPECT_EXIT(
      {
        setenv(kServerPortVariable, "65536", 1);
        RunStartOperation(
            TestLog(), SystemListenBacklog(), [] { return base::Error::Text("must not be reached"); },
            [](int) {});
      },
      testing::ExitedWithCode(1), std::string("^") + kStamp + "listen tcp: address 65536: invalid port\n$");
}

TEST(StartOperationDeathTest, RegistrationRunsWithListenerOpenAndItsRefusalIsFatal) {
  const uint16_t port = FreePort();
  EXPECT_EXIT(
      {
        setenv(kServerPortVariable, std::to_string(port).c_str(), 1);
        RunStartOperation(
            TestLog(), SystemListenBacklog(),
            [port] {
              // The listener queues connections before the service is registered.
              if (ConnectsTo(port)) TestLog().WriteLine("queued");
              return base::Error::Text("refused");
            },
            [](int) {});
      },
      testing::ExitedWithCode(1),
      std::string("^") + kStamp + "queued\n" + kStamp + "failed to register handler function\n$");
}

}  // namespace
}  // namespace server
