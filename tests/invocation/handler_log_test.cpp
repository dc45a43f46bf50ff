/*
 * Compares the exact bytes the handler logger writes with literal expected lines. Each log under
 * test sits in a CapturedLog, which gives it an in-memory file and a clock stopped at kWhen, so
 * timestamps are constant and whole lines can be compared. The request id on a line comes from the
 * call open on the writing thread, opened either directly with CurrentCallScope or by
 * Function::Invoke around a handler. Some tests run one input through both the text and the JSON
 * format, since the two escape differently. The settings test stands apart: it feeds a fake
 * environment to the reader and writes no log.
 */
#include "fnrt/invocation/handler_log.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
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
  // The lambda stands in for the system clock, so a line's timestamp does not depend on when the
  // test runs.
  explicit CapturedLog(HandlerLogSettings settings)
      : fd_(memfd_create("handler-log", 0)), log_(fd_, settings, [] { return kWhen; }) {}
  ~CapturedLog() { close(fd_); }
  HandlerLog& log() { return log_; }
  std::string Text() const {
    // Seeking to the end yields the size and leaves the offset there; pread then reads from 0
    // without moving it, so a log can go on appending after its text was read.
    std::string text(static_cast<size_t>(lseek(fd_, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(fd_, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    return text;
  }

 private:
  // Must stay declared before log_: members are initialized in declaration order, and log_ is
  // constructed from this descriptor.
  const int fd_;
  HandlerLog log_;
};

// Splits at newlines and drops them. After "a\nb\n" start is 4, the size of the text; for "a\nb"
// it stops at 2 of 3, and the check below reports the unfinished line. An empty text gives no
// lines and passes.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  EXPECT_EQ(start, text.size()) << "the log ends inside a line";
  return lines;
}

TEST(HandlerLogSettings, ComeFromTheEnvironment) {
  // Both suffixes open with the quote that closes the offending value, so a case can append them
  // straight to it: "loud" followed by this text forms one full warning.
  const std::string kBadLevel =
      "\": the levels are debug (or trace, verbose), info, warn (or warning) and error, in any case; logging "
      "from "
      "info up";
  const std::string kBadFormat = "\": the formats are text and json, in any case; logging text";
  struct Case {
    // A null level or format stands for a variable that is not set.
    const char* level;
    const char* format;
    LogLevel minimum;
    LogFormat want_format;
    // Empty unless a case lists some, so a case without warnings also asserts that none were
    // given. Values are not trimmed: "warn " with its trailing space is unknown, while the format
    // beside it is still accepted.
    std::vector<std::string> warnings = {};
  } cases[] = {
      {nullptr, nullptr, LogLevel::kInfo, LogFormat::kText},
      {"debug", "json", LogLevel::kDebug, LogFormat::kJson},
      {"WARN", "JSON", LogLevel::kWarn, LogFormat::kJson},
      {"Error", "text", LogLevel::kError, LogFormat::kText},
      {"", "", LogLevel::kInfo, LogFormat::kText},
      // The common synonyms.
      {"trace", nullptr, LogLevel::kDebug, LogFormat::kText},
      {"Verbose", nullptr, LogLevel::kDebug, LogFormat::kText},
      {"warning", "Text", LogLevel::kWarn, LogFormat::kText},
      // A value that names nothing: the default, and a line that says so.
      {"loud",
       "xml",
       LogLevel::kInfo,
       LogFormat::kText,
       {"unknown FNRT_LOG_LEVEL \"loud" + kBadLevel, "unknown FNRT_LOG_FORMAT \"xml" + kBadFormat}},
      {"warn ", "json", LogLevel::kInfo, LogFormat::kJson, {"unknown FNRT_LOG_LEVEL \"warn " + kBadLevel}},
      {"error",
       "json ",
       LogLevel::kError,
       LogFormat::kText,
       {"unknown FNRT_LOG_FORMAT \"json " + kBadFormat}},
  };
  for (const Case& c : cases) {
    const std::map<std::string, const char*> env = {{"FNRT_LOG_LEVEL", c.level},
                                                    {"FNRT_LOG_FORMAT", c.format}};
    std::vector<std::string> warnings;
    // The lookup uses at(), which throws for a name missing from the map, so reading any variable
    // other than these two fails the test.
    const HandlerLogSettings settings =
        HandlerLogSettings::Read([&](const char* name) { return env.at(name); }, &warnings);
    EXPECT_EQ(settings.minimum, c.minimum) << (c.level ? c.level : "unset");
    EXPECT_EQ(settings.format, c.want_format) << (c.format ? c.format : "unset");
    // Compares the whole list, so the order counts too: the level's warning comes before the
    // format's.
    EXPECT_EQ(warnings, c.warnings) << (c.level ? c.level : "unset");
  }
}

TEST(HandlerLog, WritesOnlyFromTheMinimumLevelUp) {
  for (LogLevel minimum : {LogLevel::kDebug, LogLevel::kInfo, LogLevel::kWarn, LogLevel::kError}) {
    CapturedLog captured({minimum, LogFormat::kText});
    captured.log().Log(LogLevel::kDebug, "d {}", 1);
    captured.log().Log(LogLevel::kInfo, "i {}", 2);
    // Write takes the finished message, Log a format string with arguments; the minimum must hold
    // for both.
    captured.log().Write(LogLevel::kWarn, "w 3");
    captured.log().Log(LogLevel::kError, "e {}", 4);
    const std::vector<std::string> all = {
        "2026-12-21T11:23:57.042Z DEBUG - d 1", "2026-12-21T11:23:57.042Z INFO - i 2",
        "2026-12-21T11:23:57.042Z WARN - w 3", "2026-12-21T11:23:57.042Z ERROR - e 4"};
    // Uses the level's numeric value as an index, which needs the enumerators to run from debug at
    // 0 to error at 3. With a minimum of warn, index 2, the expected lines are "w 3" and "e 4".
    EXPECT_EQ(Lines(captured.Text()),
              std::vector<std::string>(all.begin() + static_cast<int>(minimum), all.end()));
  }
}

// Counts how often it is formatted.
struct Expensive {
  // Points at a counter owned by the test, so copies of this struct made on the way to the
  // formatter still count in one place.
  int* formatted;
};

}  // namespace

// A specialization of a fmt template cannot be declared inside the unnamed namespace, which is why
// that namespace is closed before this and reopened after it.
template <>
struct fmt::formatter<Expensive> : fmt::formatter<int> {
  // Increments first and prints the new count, so the first formatting prints 1. The argument is
  // const, but the counter it points to is not.
  auto format(const Expensive& e, fmt::format_context& ctx) const {
    return fmt::formatter<int>::format(++*e.formatted, ctx);
  }
};

namespace {

// Arguments of a suppressed line must cost no formatting work. The count stays 0 after the info
// line, and the warn line then prints 1, which also shows that an accepted line formats its
// argument once.
TEST(HandlerLog, ALevelBelowTheMinimumFormatsNothing) {
  CapturedLog captured({LogLevel::kWarn, LogFormat::kText});
  int formatted = 0;
  captured.log().Log(LogLevel::kInfo, "{}", Expensive{&formatted});
  EXPECT_EQ(formatted, 0);
  captured.log().Log(LogLevel::kWarn, "{}", Expensive{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(captured.Text(), "2026-12-21T11:23:57.042Z WARN - 1\n");
}

TEST(HandlerLog, LinesCarryTheRequestIdOfTheCallOnTheThread) {
  struct Case {
    // The three strings are the lines expected with no call on the thread, inside the outer call
    // and inside the nested one. Without a call the request id is a dash in text and null in JSON.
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
        // The inner scope hides "req-1" only until its block ends. The quoted line after it must
        // show "req-1" again, so closing a scope has to restore the previous call, not clear it.
        fnrt::invocation::CurrentCallScope nested("req-2");
        captured.log().Log(LogLevel::kInfo, "inner");
      }
      // The quotes are part of the message: text writes them bare, JSON escapes them.
      captured.log().Log(LogLevel::kInfo, "{}", "\"quoted\"");
      // A thread the handler starts serves no call.
      std::thread([&] { captured.log().Log(LogLevel::kInfo, "before"); }).join();
    }
    // Follows the order of writing: nested, then inside, then the started thread's line. That last
    // one equals the outside line although "req-1" is still open here, because the current call
    // belongs to a thread and is not inherited.
    want += std::string(c.nested) + c.inside + c.outside;
    EXPECT_EQ(captured.Text(), want);
  }
}

TEST(HandlerLog, JsonLinesEscapeTheMessageAndTheRequestId) {
  CapturedLog captured({LogLevel::kDebug, LogFormat::kJson});
  // The id holds a quote and a newline, so it would break the JSON string if written as it is.
  fnrt::invocation::CurrentCallScope call("id\"\n");
  captured.log().Log(LogLevel::kDebug, "a\tb\nc\\ {}", "<&>");
  EXPECT_EQ(
      captured.Text(),
      R"({"time":"2026-12-21T11:23:57.042Z","level":"DEBUG","request_id":"id\"\n","message":"a\tb\nc\\ \u003c\u0026\u003e"})"
      "\n");
}

TEST(HandlerLog, FieldsFollowTheMessage) {
  using Fields = std::vector<fnrt::invocation::LogField>;
  const struct {
    // In text, neither a backslash nor an equals sign causes quoting, so the path case stays bare.
    // Once a value is quoted for another reason, its backslashes are doubled, as in the "say"
    // case.
    Fields fields;
    std::string text;  // after "... INFO - accepted"
    std::string json;  // after "...,"message":"accepted""
  } cases[] = {
      {{{"sku", "tea"}, {"qty", 2}}, " sku=tea qty=2", R"(,"sku":"tea","qty":2)"},
      // Quoted when empty or holding a space, a quote or a control byte.
      {{{"note", "two words"}, {"empty", ""}},
       R"( note="two words" empty="")",
       R"(,"note":"two words","empty":"")"},
      {{{"q", "say \"hi\" \\o/"}}, R"( q="say \"hi\" \\o/")", R"(,"q":"say \"hi\" \\o/")"},
      {{{"lines", "a\nb\x01"}}, R"( lines="a\nb\x01")", R"(,"lines":"a\nb\u0001")"},
      {{{"path", "C:\\dir=x"}}, R"( path=C:\dir=x)", R"(,"path":"C:\\dir=x")"},
      // Numbers and bools bare; a non-finite number is text in JSON.
      {{{"ok", true},
        {"ratio", 0.25},
        {"big", std::uint64_t{18446744073709551615u}},
        {"neg", std::int8_t{-3}}},
       " ok=true ratio=0.25 big=18446744073709551615 neg=-3",
       R"(,"ok":true,"ratio":0.25,"big":18446744073709551615,"neg":-3)"},
      {{{"rate", std::nan("")}}, " rate=nan", R"(,"rate":"nan")"},
      // The line's own keys stay its own in JSON.
      {{{"message", "x"}, {"level", 1}}, " message=x level=1", R"(,"field_message":"x","field_level":1)"},
  };
  for (const auto& c : cases) {
    // A log has one format for its lifetime, so each case needs two logs fed with the same fields.
    CapturedLog text({LogLevel::kInfo, LogFormat::kText});
    text.log().Write(LogLevel::kInfo, "accepted", c.fields);
    EXPECT_EQ(text.Text(), "2026-12-21T11:23:57.042Z INFO - accepted" + c.text + "\n");
    CapturedLog json({LogLevel::kInfo, LogFormat::kJson});
    json.log().Write(LogLevel::kInfo, "accepted", c.fields);
    // The field text goes between the message and the closing brace, so each JSON expectation
    // starts with a comma.
    EXPECT_EQ(json.Text(),
              R"({"time":"2026-12-21T11:23:57.042Z","level":"INFO","request_id":null,"message":"accepted")" +
                  c.json + "}\n");
  }
}

// One call of the logger is one text line: control bytes in the message and
// the request id are escaped, a backslash is not.
TEST(HandlerLog, TextLinesEscapeControlBytes) {
  CapturedLog captured({LogLevel::kInfo, LogFormat::kText});
  fnrt::invocation::CurrentCallScope call("req\n1");
  // The final newline is dropped while the inner one becomes a backslash and an n. The escape byte
  // arrives as an argument, which shows that escaping covers the message after formatting, not
  // just the format string.
  captured.log().Log(LogLevel::kInfo, "a\nb\r\tc{}\x7f\\ d\n", '\x1b');
  EXPECT_EQ(captured.Text(), "2026-12-21T11:23:57.042Z INFO req\\n1 a\\nb\\r\\tc\\x1b\\x7f\\ d\n");
}

// Fields a handler sets stay on every line of its call, a line's own field
// of the same key in their place, and end with the call.
TEST(HandlerLog, CallFieldsLastUntilTheCallEnds) {
  CapturedLog captured({LogLevel::kInfo, LogFormat::kText});
  fnrt::invocation::SetCallFields(
      std::vector<fnrt::invocation::LogField>{{"outside", 1}});  // no call: nothing
  fnrt::invocation::HandlerWrapper handler([&captured]() {
    std::string customer = "ada";
    // Runs anew in each call, with the same starting values.
    fnrt::invocation::SetCallFields(
        std::vector<fnrt::invocation::LogField>{{"customer", customer}, {"n", 1}});
    // Changed before the first line is written, so a stored reference to the string would show up
    // there as "changed".
    customer = "changed";  // the call keeps a copy
    captured.log().Write(LogLevel::kInfo, "first");
    fnrt::invocation::SetCallFields(std::vector<fnrt::invocation::LogField>{{"n", 2}});
    // The line's own customer replaces the call's and is written after the remaining call field,
    // hence "n=2 customer=bob" and no "ada".
    captured.log().Write(LogLevel::kInfo, "second",
                         std::vector<fnrt::invocation::LogField>{{"customer", "bob"}});
    // A default-constructed Error means success, so Invoke reports ok.
    return fnrt::invocation::Error();
  });
  const fnrt::invocation::FunctionEnvironment environment;
  const fnrt::invocation::Function function(std::move(handler), environment);
  fnrt::messages::InvokeRequest request;
  request.RequestId = "r1";
  fnrt::messages::InvokeResponse response;
  ASSERT_TRUE(function.Invoke(request, response).ok());
  // The second call on the same function must write the same two lines as the first, starting
  // again from n=1.
  ASSERT_TRUE(function.Invoke(request, response).ok());
  captured.log().Write(LogLevel::kInfo, "after");
  const std::string first = "2026-12-21T11:23:57.042Z INFO r1 first customer=ada n=1\n";
  const std::string second = "2026-12-21T11:23:57.042Z INFO r1 second n=2 customer=bob\n";
  // The final line has a dash and no fields, so neither the request id nor the fields survive the
  // return of Invoke.
  EXPECT_EQ(captured.Text(), first + second + first + second + "2026-12-21T11:23:57.042Z INFO - after\n");
}

TEST(HandlerLog, TheInvocationServiceNamesTheCallBeingServed) {
  CapturedLog captured({LogLevel::kInfo, LogFormat::kJson});
  // The handler opens no scope itself; the id on its line can come only from Invoke, which takes
  // it from the request.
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
    threads.emplace_back([&, t] {
      const std::string id = "req-" + std::to_string(t);
      fnrt::invocation::CurrentCallScope call(id);
      // Long enough that a line is several pieces of any buffer.
      const std::string filler(700 + 37 * t, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesEach; ++i) captured.log().Log(LogLevel::kInfo, "{} {}", i, filler);
    });
  }
  // All writers must have finished before the file is read, or the count and the last line would
  // be unsettled.
  for (std::thread& thread : threads) thread.join();

  std::map<std::string, int> next_of;  // per request id, the next line number
  const std::vector<std::string> lines = Lines(captured.Text());
  // 16 threads with 400 lines each make 6400.
  ASSERT_EQ(lines.size(), size_t{kThreads * kLinesEach});
  for (const std::string& line : lines) {
    const std::string head = R"({"time":"2026-12-21T11:23:57.042Z","level":"INFO","request_id":"req-)";
    // Stops the test here on a damaged line, because stoi below throws when no digit follows the
    // head.
    ASSERT_TRUE(line.starts_with(head)) << line.substr(0, 120);
    // stoi reads the digits and stops at the quote that closes the id.
    const int t = std::stoi(line.substr(head.size()));
    const std::string id = "req-" + std::to_string(t);
    // A missing map entry starts at 0, so each id's lines must count up from 0 in file order.
    // Threads may alternate freely, but one thread's lines may not be lost, repeated or reordered.
    const std::string want = R"({"time":"2026-12-21T11:23:57.042Z","level":"INFO","request_id":")" + id +
                             R"(","message":")" + std::to_string(next_of[id]++) + " " +
                             std::string(700 + 37 * t, static_cast<char>('a' + t)) + "\"}";
    ASSERT_EQ(line, want);
  }
  // With 6400 lines in total, 400 for each id found also means that all 16 ids occurred.
  for (const auto& [id, next] : next_of) EXPECT_EQ(next, kLinesEach) << id;
}

}  // namespace
