/*
 * Tests the handler log by writing through it into an in-memory file and comparing the bytes that
 * arrive with exact expected text. The clock is pinned to kWhen, so time stamps can be part of
 * that text. Request ids are not passed to the log calls: a CurrentCallScope sets the id for its
 * thread, and the log picks it up when it writes a line. The cases run from settings and level
 * filtering through formatting cost, ids and JSON escaping to many threads sharing one log.
 */
#include "fnrt/invocation/handler_log.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fnrt/invocation/current_call.h"
#include "fnrt/invocation/function_service.h"

namespace {

using fnrt::invocation::HandlerLog;
using fnrt::invocation::HandlerLogSettings;
using fnrt::invocation::LogFormat;
using fnrt::invocation::LogLevel;

// 2026-12-21T11:23:57.042Z
const auto kWhen = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'797'852'237'042));

// A log writing into an in-memory file, read back whole.
class CapturedLog {
 public:
  // Members are initialized in declaration order, so fd_ must stay declared before log_, which
  // receives the open descriptor.
  explicit CapturedLog(HandlerLogSettings settings)
      : fd_(memfd_create("handler-log", 0)), log_(fd_, settings, [] { return kWhen; }) {}
  ~CapturedLog() { close(fd_); }
  HandlerLog& log() { return log_; }
  // Seeking to the end yields the file's size and leaves the offset where the next line belongs.
  // pread then reads from 0 without moving that offset, so logging can go on after a read.
  std::string Text() const {
    std::string text(static_cast<size_t>(lseek(fd_, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(fd_, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    return text;
  }

 private:
  const int fd_;
  HandlerLog log_;
};

// Splits on newlines and drops them. After the loop start is one past the last newline, so it
// equals the size only for empty text or text that ends in a newline: "a\nb\n" stops at 4 of 4,
// "a\nb" at 2 of 3.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "the log ends inside a line";
  return lines;
}

// Names match in either case but only as a whole. An unset, empty or unknown value falls back to
// info and text; "warning" is no alias for "warn", and the trailing space in "json " is not
// trimmed.
TEST(HandlerLogSettings, ComeFromTheEnvironment) {
  struct Case {
    const char* level;
    const char* format;
    LogLevel minimum;
    LogFormat want_format;
  } cases[] = {
      {nullptr, nullptr, LogLevel::kInfo, LogFormat::kText},
      {"debug", "json", LogLevel::kDebug, LogFormat::kJson},
      {"WARN", "JSON", LogLevel::kWarn, LogFormat::kJson},
      {"Error", "text", LogLevel::kError, LogFormat::kText},
      {"verbose", "xml", LogLevel::kInfo, LogFormat::kText},
      {"", "", LogLevel::kInfo, LogFormat::kText},
      {"warning", "json ", LogLevel::kInfo, LogFormat::kText},
  };
  for (const Case& c : cases) {
    // An unset variable is a null pointer in the map. Asking for a name other than these two makes
    // at() throw, which fails the test.
    const std::map<std::string, const char*> env = {{"FNRT_LOG_LEVEL", c.level},
                                                    {"FNRT_LOG_FORMAT", c.format}};
    const HandlerLogSettings settings =
        HandlerLogSettings::Read([&](const char* name) { return env.at(name); });
    EXPECT_EQ(settings.minimum, c.minimum) << (c.level ? c.level : "unset");
    EXPECT_EQ(settings.format, c.want_format) << (c.format ? c.format : "unset");
  }
}

// Log formats its arguments into the message, while Write is given finished text; both obey the
// minimum. With no call on the thread, the text format puts "-" in the place of the request id.
TEST(HandlerLog, WritesOnlyFromTheMinimumLevelUp) {
  for (LogLevel minimum : {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn, LogLevel::kError}) {
    CapturedLog captured({minimum, LogFormat::kText});
    captured.log().Log(LogLevel::kDebug, "d {}", 1);
    captured.log().Log(LogLevel::kInfo, "i {}", 2);
    captured.log().Write(LogLevel::kWarn, "w 3");
    captured.log().Log(LogLevel::kError, "e {}", 4);
    const std::vector<std::string> all = {
        "2026-12-21T11:23:57.042Z DEBUG - d 1", "2026-12-21T11:23:57.042Z INFO - i 2",
        "2026-12-21T11:23:57.042Z WARN - w 3", "2026-12-21T11:23:57.042Z ERROR - e 4"};
    // The minimum's numeric value is used as an index, so this relies on the levels being numbered
    // from 0 in the order of the list. For kWarn, 2, the expected lines start at "w 3".
    EXPECT_EQ(Lines(captured.Text()),
              std::vector<std::string>(all.begin() + static_cast<int>(minimum), all.end()));
  }
}

// Counts how often it is formatted.
struct Expensive {
  // A pointer, because the formatter sees the value as const and could not count in a plain
  // member.
  int* formatted;
};

}  // namespace

// A specialization must be declared in a namespace enclosing the template, so the unnamed
// namespace is closed before it and reopened after.
template <>
struct fmt::formatter<Expensive> : fmt::formatter<int> {
  auto format(const Expensive& e, fmt::format_context& ctx) const {
    // Increments first and prints the new count, so the first formatting gives 1.
    return fmt::formatter<int>::format(++*e.formatted, ctx);
  }
};

namespace {

// The counter shows that the level is tested before the arguments are formatted: the info call
// leaves it at 0. The warn call raises it to 1, which is also the message.
TEST(HandlerLog, ALevelBelowTheMinimumFormatsNothing) {
  CapturedLog captured({LogLevel::kWarn, LogFormat::kText});
  int formatted = 0;
  captured.log().Log(LogLevel::kInfo, "{}", Expensive{&formatted});
  EXPECT_EQ(formatted, 0);
  captured.log().Log(LogLevel::kWarn, "{}", Expensive{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(captured.Text(), "2026-12-21T11:23:57.042Z WARN - 1\n");
}

// The innermost scope on the thread supplies the id, and the end of a scope brings back the one
// outside it. Quotes in a message stay as they are in text lines and are escaped in JSON lines.
TEST(HandlerLog, LinesCarryTheRequestIdOfTheCallOnTheThread) {
  struct Case {
    LogFormat format;
    const char* outside;
    const char* inside;
    const char* nested;
  } cases[] = {
      {LogFormat::kText, "2026-12-21T11:23:57.042Z INFO - before\n",
       "2026-12-21T11:23:57.042Z INFO req-1 \"quoted\"\n", "2026-12-21T11:23:57.042Z INFO req-2 inner\n"},
      {LogFormat::kJson,
       R"({"time":"2026-12-21T11:23:57.042Z","level":"INFO","request_id":null,"message":"before"})"
       "\n",
       R"({"time":"2026-12-21T11:23:57.042Z","level":"INFO","request_id":"req-1","message":"\"quoted\""})"
       "\n",
       R"({"time":"2026-12-21T11:23:57.042Z","level":"INFO","request_id":"req-2","message":"inner"})"
       "\n"},
  };
  for (const Case& c : cases) {
    CapturedLog captured({LogLevel::kInfo, c.format});
    captured.log().Log(LogLevel::kInfo, "before\n");  // one trailing newline is the line's own
    std::string want = c.outside;
    {
      fnrt::invocation::CurrentCallScope call("req-1");
      {
        // Hides "req-1" until the block ends; the "quoted" line after it must carry "req-1" again.
        fnrt::invocation::CurrentCallScope nested("req-2");
        captured.log().Log(LogLevel::kInfo, "inner");
      }
      captured.log().Log(LogLevel::kInfo, "{}", "\"quoted\"");
      // A thread the handler starts serves no call.
      std::thread([&] { captured.log().Log(LogLevel::kInfo, "before"); }).join();
    }
    // Follows the order of the calls: the nested line, the outer call's line, then the started
    // thread's. That thread has no scope of its own, so its line equals the one written before the
    // call.
    want += std::string(c.nested) + c.inside + c.outside;
    EXPECT_EQ(captured.Text(), want);
  }
}

TEST(HandlerLog, JsonLinesEscapeTheMessageAndTheRequestId) {
  CapturedLog captured({LogLevel::kDebug, LogFormat::kJson});
  fnrt::invocation::CurrentCallScope call("id\"\n");
  captured.log().Log(LogLevel::kDebug, "a\tb\nc\\ {}", "<&>");
  EXPECT_EQ(
      captured.Text(),
      R"({"time":"2026-12-21T11:23:57.042Z","level":"DEBUG","request_id":"id\"\n","message":"a\tb\nc\\ \u003c\u0026\u003e"})"
      "\n");
}

// No scope is opened here: Invoke itself must set the request's id before the handler runs and
// remove it before returning. The "after" line, written on the same thread, therefore has a null
// id.
TEST(HandlerLog, TheInvocationServiceNamesTheCallBeingServed) {
  CapturedLog captured({LogLevel::kInfo, LogFormat::kJson});
  fnrt::invocation::HandlerWrapper handler([&captured]() {
    captured.log().Log(LogLevel::kInfo, "serving");
    return fnrt::invocation::Error();
  });
  const fnrt::invocation::FunctionEnvironment environment;
  const fnrt::invocation::Function function(std::move(handler), environment);
  fnrt::messages::InvokeRequest request;
  request.RequestId = "8476a536";
  fnrt::messages::InvokeResponse response;
  ASSERT_TRUE(function.Invoke(request, response).ok());
  captured.log().Log(LogLevel::kInfo, "after");
  EXPECT_EQ(
      captured.Text(),
      R"({"time":"2026-12-21T11:23:57.042Z","level":"INFO","request_id":"8476a536","message":"serving"})"
      "\n"
      R"({"time":"2026-12-21T11:23:57.042Z","level":"INFO","request_id":null,"message":"after"})"
      "\n");
}

TEST(HandlerLog, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 16;
  constexpr int kLinesEach = 400;
  CapturedLog captured({LogLevel::kInfo, LogFormat::kJson});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still starting.
    threads.emplace_back([&, t] {
      const std::string id = "req-" + std::to_string(t);
      fnrt::invocation::CurrentCallScope call(id);
      // Long enough that a line is several pieces of any buffer.
      const std::string filler(700 + 37 * t, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesEach; ++i) captured.log().Log(LogLevel::kInfo, "{} {}", i, filler);
    });
  }
  for (std::thread& thread : threads) thread.join();

  // A thread's own lines must keep their order, though lines of different threads may mix. A new
  // id starts at 0, because operator[] value-initializes the count.
  std::map<std::string, int> next_of;  // per request id, the next line number
  const std::vector<std::string> lines = Lines(captured.Text());
  ASSERT_EQ(lines.size(), size_t{kThreads * kLinesEach});
  for (const std::string& line : lines) {
    const std::string head = R"({"time":"2026-12-21T11:23:57.042Z","level":"INFO","request_id":"req-)";
    ASSERT_TRUE(line.starts_with(head)) << line.substr(0, 120);
    // stoi stops at the quote that closes the id, so "12\",..." gives 12.
    const int t = std::stoi(line.substr(head.size()));
    const std::string id = "req-" + std::to_string(t);
    // Rebuilds the whole line from the id alone. The letter and length of the filler depend on t,
    // so a piece of another thread's line cannot match: thread 0 writes 700 times 'a', thread 15
    // writes 1255 times 'p'.
    const std::string want = R"({"time":"2026-12-21T11:23:57.042Z","level":"INFO","request_id":")" + id +
                             R"(","message":")" + std::to_string(next_of[id]++) + " " +
                             std::string(700 + 37 * t, static_cast<char>('a' + t)) + "\"}";
    ASSERT_EQ(line, want);
  }
  for (const auto& [id, next] : next_of) EXPECT_EQ(next, kLinesEach) << id;
}

}  // namespace
