/*
 * Checks the text a ProcessLog produces, both as returned by FormatLine and as written to a
 * descriptor. The layout tests pass an instant straight to FormatLine and compare the returned
 * string, while the writing tests go through the log's clock, which is fixed so that the stamp is
 * known. Two tests change TZ, which belongs to the whole process, and put it back before they end.
 * The rest cover how Joined spaces its parts and how FatalLine ends the process.
 */
#include "fnrt/server/process_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace fnrt::server {
namespace {

using std::chrono::system_clock;

// 2009-11-10 23:04:05 UTC.
const system_clock::time_point kSomeInstant = system_clock::from_time_t(1257894245);

ProcessLog::Clock FixedClock(system_clock::time_point when) {
  return [when] { return when; };
}

// A temporary file that collects what the log writes.
class Capture {
 public:
  // Relies on file_ being declared before fd_: members are initialized in declaration order, so
  // the stream is open when fileno reads it.
  Capture() : fd_(fileno(file_)) {}
  // fclose closes the descriptor too, so a log writing to fd() must be finished by then.
  ~Capture() { std::fclose(file_); }
  int fd() const { return fd_; }
  std::string Contents() const {
    std::string all;
    char buffer[4096];
    off_t offset = 0;
    ssize_t n;
    // pread takes its own offset and leaves the file position alone, so reading does not move
    // where the next write lands.
    while ((n = pread(fd_, buffer, sizeof buffer, offset)) > 0) {
      all.append(buffer, static_cast<size_t>(n));
      offset += n;
    }
    return all;
  }

 private:
  std::FILE* file_ = std::tmpfile();
  int fd_;
};

TEST(ProcessLogTest, LineLayoutAndNewlineRule) {
  const ProcessLog log(-1, FixedClock(kSomeInstant), LogTimeZone::kUtc);
  // A newline is added only when the message does not already end in one: "" gains one, "two\n\n"
  // keeps its two.
  const std::pair<std::string, std::string> cases[] = {
      {"listen tcp: address 65536: invalid port",
       "2009/11/10 23:04:05 listen tcp: address 65536: invalid port\n"},
      {"already ends\n", "2009/11/10 23:04:05 already ends\n"},
      {"", "2009/11/10 23:04:05 \n"},
      {"two\n\n", "2009/11/10 23:04:05 two\n\n"},
      {"inner\nline", "2009/11/10 23:04:05 inner\nline\n"},
  };
  for (const auto& [message, line] : cases) EXPECT_EQ(log.FormatLine(kSomeInstant, message), line);
}

// For a function whose handler log writes JSON: the same message, as a JSON
// object stamped in UTC whatever the zone.
TEST(ProcessLogTest, JsonFormWrapsTheSameMessage) {
  const char* saved = std::getenv("TZ");
  // Copied because the setenv below may invalidate the pointer getenv returned.
  const std::string restore = saved != nullptr ? saved : "";
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  const ProcessLog log(-1, FixedClock(kSomeInstant), LogTimeZone::kLocal, ProcessLogForm::kJson);
  const std::string head =
      R"({"time":"2009-11-10T23:04:05.042Z","level":"ERROR","request_id":null,"message":)";
  // One trailing newline is dropped, an inner one is escaped. The first entry needs the x
  // delimiter, since its text contains )" and would end a plain raw string early.
  const std::pair<std::string, std::string> cases[] = {
      {"function init failed: no prices (InitError)", R"x("function init failed: no prices (InitError)"})x"},
      {"ends\n", R"("ends"})"},
      {"a\n\"b\"<", R"("a\n\"b\"\u003c"})"},
  };
  for (const auto& [message, rest] : cases) {
    EXPECT_EQ(log.FormatLine(kSomeInstant + std::chrono::milliseconds(42), message), head + rest + "\n");
  }
  // An unset TZ and an empty one both leave restore empty; only the null check tells them apart.
  if (saved != nullptr) {
    setenv("TZ", restore.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(ProcessLogTest, DateAndTimeFieldsAreZeroPadded) {
  const ProcessLog log(-1, FixedClock(kSomeInstant), LogTimeZone::kUtc);
  // 2001-02-03 04:05:06 UTC and 1970-01-01 00:00:00 UTC.
  EXPECT_EQ(log.FormatLine(system_clock::from_time_t(981173106), "m"), "2001/02/03 04:05:06 m\n");
  EXPECT_EQ(log.FormatLine(system_clock::from_time_t(0), "m"), "1970/01/01 00:00:00 m\n");
}

TEST(ProcessLogTest, LocalZoneFollowsTz) {
  const char* saved = std::getenv("TZ");
  const std::string restore = saved != nullptr ? saved : "";
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  // Tokyo is nine hours ahead of UTC, so 23:04:05 on the 10th becomes 08:04:05 on the 11th.
  const ProcessLog log(-1, FixedClock(kSomeInstant), LogTimeZone::kLocal);
  EXPECT_EQ(log.FormatLine(kSomeInstant, "m"), "2009/11/11 08:04:05 m\n");
  if (saved != nullptr) {
    setenv("TZ", restore.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(ProcessLogTest, WritesStampedLinesThatNeverInterleave) {
  Capture capture;
  ProcessLog log(capture.fd(), FixedClock(kSomeInstant), LogTimeZone::kUtc);
  constexpr int kThreads = 8;
  // 8 threads with 50 lines each give 400 lines. The size check below counts one digit for the
  // thread number, so kThreads must stay at 10 or less.
  constexpr int kLinesEach = 50;
  // Lines longer than the small writes a careless log would split them into.
  const std::string body(500, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLinesEach; ++i) log.WriteLine(std::to_string(t) + body);
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string all = capture.Contents();
  size_t lines = 0;
  size_t start = 0;
  while (start < all.size()) {
    const size_t end = all.find('\n', start);
    // Stops here on an unfinished last line; otherwise end + 1 would wrap to 0 and the scan would
    // start over.
    ASSERT_NE(end, std::string::npos);
    const std::string line = all.substr(start, end - start);
    ASSERT_EQ(line.substr(0, 20), "2009/11/10 23:04:05 ");
    ASSERT_EQ(line.size(), 20 + 1 + body.size()) << line;
    ASSERT_EQ(line.substr(21), body);
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLinesEach));
}

TEST(ProcessLogTest, JoinedSpacesOnlyBetweenNonTextParts) {
  const base::Error failure = base::Error::Text("accept tcp 127.0.0.1:1: accept4: too many open files");
  EXPECT_EQ(Joined("rpc.Serve: accept:", failure),
            "rpc.Serve: accept:accept tcp 127.0.0.1:1: accept4: too many open files");
  EXPECT_EQ(Joined("a", "b"), "ab");
  EXPECT_EQ(Joined("port ", 80, " up"), "port 80 up");
  // A space goes in only where both neighbours are non-text: between 1 and 2 and between 3 and
  // true, but not around "x".
  EXPECT_EQ(Joined(1, 2, "x", 3, true), "1 2x3 true");
  EXPECT_EQ(Joined(failure, failure), failure.message() + " " + failure.message());
  EXPECT_EQ(Joined(base::Error()), "<nil>");
  EXPECT_EQ(Joined(std::string("s"), std::string_view("v")), "sv");
}

TEST(ProcessLogDeathTest, FatalWritesOneLineAndExitsWithStatusOne) {
  // The statement runs in a child process, whose exit status and stderr are matched, so the test
  // itself survives the exit.
  EXPECT_EXIT(
      {
        ProcessLog log(STDERR_FILENO, FixedClock(kSomeInstant), LogTimeZone::kUtc);
        log.FatalLine("accept should not have returned");
      },
      testing::ExitedWithCode(1), "^2009/11/10 23:04:05 accept should not have returned\n$");
}

}  // namespace
}  // namespace fnrt::server
