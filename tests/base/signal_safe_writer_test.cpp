#include "fnrt/base/signal_safe_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>

namespace fnrt::base {
namespace {

TEST(HexText, ZeroPrefixedLowerCaseDigitsWithoutLeadingZeros) {
  const std::pair<std::uintptr_t, const char*> cases[] = {
      {0, "0x0"},
      {0xf, "0xf"},
      {0x10, "0x10"},
      {0xdeadbeef, "0xdeadbeef"},
      {UINTPTR_MAX, sizeof(std::uintptr_t) == 8 ? "0xffffffffffffffff" : "0xffffffff"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(HexText(value).view(), text) << value;
}

// An end holds -1 while it is not open, after a failed pipe() or after CloseWriteEnd, and the
// destructor then leaves it alone. Closing it twice could hit a descriptor that has since got the
// same number.
struct Pipe {
  int read_end = -1, write_end = -1;
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) read_end = fds[0], write_end = fds[1];
  }
  ~Pipe() {
    if (read_end >= 0) close(read_end);
    if (write_end >= 0) close(write_end);
  }
  void CloseWriteEnd() {
    close(write_end);
    write_end = -1;
  }
  // Everything until the write end is closed.
  std::string ReadToEnd() const {
    std::string bytes;
    char chunk[4096];
    for (ssize_t n; (n = read(read_end, chunk, sizeof chunk)) > 0;)
      bytes.append(chunk, static_cast<std::size_t>(n));
    return bytes;
  }
};

TEST(WriteFully, FinishesWritesTheSystemCutsShort) {
  // More than a pipe holds: the writes are cut short until the reader drains.
  Pipe pipe;
  ASSERT_GE(pipe.write_end, 0);
  std::string bytes(1 << 20, '\0');
  // Neighbouring bytes differ (0, 7, 14 ...), so a write resumed one byte off would show.
  for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>(k * 7);
  std::string received;
  std::thread reader([&] { received = pipe.ReadToEnd(); });
  EXPECT_TRUE(WriteFully(pipe.write_end, bytes));
  pipe.CloseWriteEnd();
  reader.join();
  EXPECT_EQ(received, bytes);
}

TEST(WriteFully, CarriesOnAfterASignalInterruptsIt) {
  // A full pipe holds the write until a signal, whose handler does not
  // restart calls, interrupts it.
  Pipe pipe;
  ASSERT_GE(pipe.write_end, 0);
  const int flags = fcntl(pipe.write_end, F_GETFL);
  ASSERT_EQ(fcntl(pipe.write_end, F_SETFL, flags | O_NONBLOCK), 0);
  std::size_t filled = 0;
  const char block[4096] = {};
  for (ssize_t n; (n = write(pipe.write_end, block, sizeof block)) > 0;)
    filled += static_cast<std::size_t>(n);
  ASSERT_EQ(fcntl(pipe.write_end, F_SETFL, flags), 0);

  struct sigaction action {
  }, previous{};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  bool written = false;
  std::thread writer([&] { written = WriteFully(pipe.write_end, "one line\n"); });
  for (int k = 0; k < 5; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // paces the signals on purpose
    pthread_kill(writer.native_handle(), SIGUSR1);
  }
  std::string received;
  std::thread reader([&] { received = pipe.ReadToEnd(); });
  writer.join();
  pipe.CloseWriteEnd();
  reader.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_TRUE(written);
  ASSERT_EQ(received.size(), filled + 9);
  EXPECT_EQ(received.substr(filled), "one line\n");
}

TEST(WriteFully, ReportsAFailureThatIsNotAnInterruption) {
  EXPECT_FALSE(WriteFully(-1, "lost"));
  EXPECT_TRUE(WriteFully(-1, ""));  // nothing to write, nothing written
}

}  // namespace
}  // namespace fnrt::base
