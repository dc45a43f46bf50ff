/*
 * Runs the start sequence in child processes and judges it by exit status and by the exact text on
 * standard error. The sequence takes the port from an environment variable, opens the listener,
 * calls the registration callback and then accepts connections. Each test makes a different one of
 * the last three steps fail, and the logged lines show how far the sequence got. The variable is
 * set inside the child, so the parent's environment stays as it was.
 */
#include "fnrt/server/start_operation.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "fnrt/server/listen_backlog.h"
#include "fnrt/server/listener.h"

namespace fnrt::server {
namespace {

const auto kSomeInstant = std::chrono::system_clock::from_time_t(1257894245);

// Built on first use and static, so the callbacks can reach it without capturing it.
ProcessLog& TestLog() {
  static ProcessLog log(
      STDERR_FILENO, [] { return kSomeInstant; }, LogTimeZone::kUtc);
  return log;
}

// Tests need the number beforehand, for the variable and the expected text. It is copied into the
// return value before `probe` is destroyed, which frees the port for the child to bind.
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

// The whole of standard error as a pattern: each line stamped, nothing else.
std::string LoggedExactly(std::initializer_list<std::string> lines) {
  std::string pattern = "^";
  // Lines go into the pattern unescaped, so a dot matches any character, and a line with
  // characters such as brackets or a plus would need escaping.
  for (const std::string& line : lines) pattern.append(kStamp).append(line).append("\n");
  return pattern.append("$");
}

// Had registration run first, its refusal would have logged "failed to register handler function"
// and the pattern would not match.
TEST(StartOperationDeathTest, ListenerFailureIsFatalBeforeRegistration) {
  EXPECT_EXIT(
      {
        setenv(kServerPortVariable, "65536", 1);
        RunStartOperation(
            TestLog(), SystemListenBacklog(), [] { return base::Error::Text("must not be reached"); },
            [](int) {});
      },
      testing::ExitedWithCode(1), LoggedExactly({"listen tcp: address 65536: invalid port"}));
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
              // The expected output has only the fixed registration message, not this text.
              return base::Error::Text("refused");
            },
            [](int) {});
      },
      testing::ExitedWithCode(1), LoggedExactly({"queued", "failed to register handler function"}));
}

// Shuts down this process's listening socket on `port`, which makes every
// later accept on it fail with "invalid argument", a failure that is not a
// shortage.
void ShutDownListenerOn(uint16_t port) {
  // The callback is not handed the listener, so its descriptor is found by trying the numbers
  // after the standard streams. getsockname fails on numbers that are closed or no socket, which
  // skips them.
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int listening = 0;
    socklen_t flag_length = sizeof listening;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
        ntohs(address.sin_port) == port &&
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) == 0 && listening) {
      // Unlike close, this leaves the descriptor valid, so the later accept4 reports "invalid
      // argument" and not a bad descriptor.
      shutdown(fd, SHUT_RDWR);
    }
  }
}

TEST(StartOperationDeathTest, AnAcceptFailureOtherThanAShortageIsFatal) {
  const uint16_t port = FreePort();
  // Two lines are due, in this order: the accept error itself, then the fatal line that ends the
  // process with status 1.
  const std::string expected = LoggedExactly(
      {"rpc.Serve: accept:accept tcp 127.0.0.1:" + std::to_string(port) + ": accept4: invalid argument",
       "accept should not have returned"});
  EXPECT_EXIT(
      {
        setenv(kServerPortVariable, std::to_string(port).c_str(), 1);
        RunStartOperation(
            TestLog(), SystemListenBacklog(),
            [port] {
              ShutDownListenerOn(port);
              // Reports success, so that the sequence goes on to accept on the listener just shut
              // down.
              return base::Error();
            },
            [](int) {});
      },
      testing::ExitedWithCode(1), expected);
}

}  // namespace
}  // namespace fnrt::server
