/*
 * Checks how a fault becomes a log line, first through FormatFaultLine with a fixed time, then
 * through whole calls of Function::Invoke whose handler throws or aborts. InvokeFailing sets the
 * fault log switch, redirects standard error and captures log lines around one call, so that the
 * response, the captured line and the written text can be compared. The switch outlives a call, so
 * it is turned off again afterwards. The abort is tested in child processes, which it ends.
 */
#include "fnrt/invocation/fault_log.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "fnrt/fault/fault_catcher.h"
#include "fnrt/invocation/function_service.h"
#include "fnrt/invocation/log_capture.h"

namespace fnrt::invocation {
namespace {

// Runs before any test, so the abort test finds the SIGABRT handler in place.
const int kInstalled = [] {
  fault::InstallProcessFaultHandlers();
  return 0;
}();

// 2026-12-21T11:23:57.042Z
const auto kWhen = std::chrono::sys_days(std::chrono::year(2026) / 12 / 21) + std::chrono::hours(11) +
                   std::chrono::minutes(23) + std::chrono::seconds(57) + std::chrono::milliseconds(42);

// The message holds a newline and quotes so that escaping shows in both formats. A frame is given
// as path, line, label, though the text form prints the label first.
fault::FaultReport TwoLineReport() {
  return {"first\nsecond \"quoted\"",
          "runtime_error",
          {{"fault/fault_catcher.h", 54, "CatchFaults"}, {"app/check.cpp", 12, "Check"}}};
}

// In text, the type and the joined frames are key=value fields, escaped as
// the handler log escapes its own: one line whatever the report holds.
TEST(FaultLine, TextIsOneLineWithTheTypeAndFramesAsFields) {
  // The newline in the message is escaped but its quotes stay bare, because the message is not
  // itself a quoted value.
  EXPECT_EQ(FormatFaultLine(LogFormat::kText, kWhen, "req-1", TwoLineReport()),
            "2026-12-21T11:23:57.042Z ERROR req-1 first\\nsecond \"quoted\" error_type=runtime_error "
            "stack_trace=\"CatchFaults (fault/fault_catcher.h:54), Check (app/check.cpp:12)\"\n");
  // Without a request id a dash takes its place, and an empty trace still writes its field, as a
  // pair of quotes.
  EXPECT_EQ(FormatFaultLine(LogFormat::kText, kWhen, std::nullopt, {"m", "T", {}}),
            "2026-12-21T11:23:57.042Z ERROR - m error_type=T stack_trace=\"\"\n");
  // Every part holds something awkward. The space in the type forces quotes around it, the quote
  // in the path is escaped inside the quoted trace, and the carriage return and the 0x01 byte come
  // out as \r and \x01.
  const fault::FaultReport odd{"tab\there\x01", "bad type", {{"a\"b.cpp", 3, "F\nG"}}};
  EXPECT_EQ(FormatFaultLine(LogFormat::kText, kWhen, "id\r1", odd),
            "2026-12-21T11:23:57.042Z ERROR id\\r1 tab\\there\\x01 error_type=\"bad type\" "
            "stack_trace=\"F\\nG (a\\\"b.cpp:3)\"\n");
}

TEST(FaultLine, JsonCarriesTypeAndTraceAsMembers) {
  EXPECT_EQ(FormatFaultLine(LogFormat::kJson, kWhen, "req-1", TwoLineReport()),
            R"({"time":"2026-12-21T11:23:57.042Z","level":"ERROR","request_id":"req-1",)"
            R"("message":"first\nsecond \"quoted\"","error_type":"runtime_error","stack_trace":[)"
            R"({"label":"CatchFaults","path":"fault/fault_catcher.h","line":54},)"
            R"({"label":"Check","path":"app/check.cpp","line":12}]})"
            "\n");
  // A missing request id is null here, not the dash of the text form, and an empty trace is an
  // empty array.
  EXPECT_EQ(FormatFaultLine(LogFormat::kJson, kWhen, std::nullopt, {"m", "T", {}}),
            R"({"time":"2026-12-21T11:23:57.042Z","level":"ERROR","request_id":null,"message":"m",)"
            R"("error_type":"T","stack_trace":[]})"
            "\n");
}

TEST(FaultLogSetting, OnlyAClearYesTurnsItOn) {
  for (const char* on : {"1", "true", "TRUE", "On", "yes"}) EXPECT_TRUE(FaultLogSettingOn(on)) << on;
  // The value is not trimmed, so " 1" counts as off, and so does a word that is not one of the
  // accepted ones.
  for (const char* off : {"", "0", "false", "off", "no", " 1", "enabled"})
    EXPECT_FALSE(FaultLogSettingOn(off)) << off;
  // Null is what getenv returns for a variable that is not set.
  EXPECT_FALSE(FaultLogSettingOn(nullptr));
}

// Kept out of line so that the trace has a frame labelled Failing.
[[gnu::noinline]] std::string Failing(std::string_view) { throw std::runtime_error("went wrong"); }

// Standard error, caught in a file while the object lives.
class CapturedStandardError {
 public:
  // The duplicate keeps the real standard error reachable while its descriptor number refers to
  // the memory file.
  CapturedStandardError() : file_(memfd_create("stderr", 0)), saved_(dup(STDERR_FILENO)) {
    dup2(file_, STDERR_FILENO);
  }
  ~CapturedStandardError() {
    Restore();
    close(file_);
  }
  // Ends the capture before reading, so anything written later goes to the real standard error and
  // is not in the text.
  std::string Text() {
    Restore();
    std::string text(static_cast<std::size_t>(lseek(file_, 0, SEEK_END)), '\0');
    (void)pread(file_, text.data(), text.size(), 0);
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    // Marks the descriptor as put back, so the destructor's call after Text does nothing and does
    // not close it twice.
    saved_ = -1;
  }
  int file_;
  int saved_;
};

// A captured line, kept.
struct Line {
  LogLevel level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

class KeptLines final : public LogLineSink {
 public:
  void Add(LogLevel level, std::string_view message, std::span<const CapturedLogField> fields) override {
    // The arguments are views, so the text is copied into strings that last beyond the call.
    Line& line = lines.emplace_back(Line{level, std::string(message), {}});
    for (const auto& [key, value] : fields) line.fields.emplace_back(key, value);
  }
  std::vector<Line> lines;
};

struct Answer {
  messages::InvokeResponse response;
  KeptLines captured;
  std::string written;
};

Answer InvokeFailing(bool log_faults) {
  static const FunctionEnvironment environment;
  const Function function(HandlerWrapper(Failing), environment);
  messages::InvokeRequest request;
  request.RequestId = "req-7";
  // In seconds since the epoch this falls in the 2090s, so the deadline has not passed when the
  // handler runs.
  request.Deadline = {4'000'000'000, 0};
  Answer answer;
  SetFaultLog(log_faults);
  {
    // The inner block ends both captures before the answer is returned, so the capture scope no
    // longer refers to answer.captured by then.
    CapturedStandardError standard_error;
    const LogCaptureScope capture(answer.captured);
    (void)function.Invoke(request, answer.response);
    answer.written = standard_error.Text();
  }
  SetFaultLog(false);
  return answer;
}

TEST(FaultLog, OffWritesNothingAndOnWritesOneLineTheRecordUnchanged) {
  const Answer off = InvokeFailing(false);
  const Answer on = InvokeFailing(true);
  EXPECT_EQ(off.written, "");
  EXPECT_TRUE(off.captured.lines.empty());

  ASSERT_TRUE(off.response.Error && on.response.Error);
  const messages::InvokeResponse_Error& record = *on.response.Error;
  EXPECT_EQ(record.Message, off.response.Error->Message);
  EXPECT_EQ(record.Type, off.response.Error->Type);
  EXPECT_EQ(record.ShouldExit, off.response.Error->ShouldExit);
  ASSERT_EQ(record.StackTrace.size(), off.response.Error->StackTrace.size());
  // Rebuilds the joined trace from the response, so the log line is held to the same frames the
  // caller receives.
  std::string frames;
  for (const auto& frame : record.StackTrace) {
    if (!frames.empty()) frames += ", ";
    frames += frame->Label + " (" + frame->Path + ":" + std::to_string(frame->Line) + ")";
  }

  // "2026-12-21T11:23:57.042Z ERROR req-7 went wrong ...", whatever the time.
  ASSERT_GT(on.written.size(), 25u);
  // The timestamp takes 24 characters, so the comparison starts at the space after it. Comparing
  // all the rest, newline included, also rules out a second line.
  EXPECT_EQ(on.written.substr(24),
            " ERROR req-7 went wrong error_type=runtime_error stack_trace=\"" + frames + "\"\n");
  EXPECT_NE(frames.find("Failing (invocation/fault_log_test.cpp:"), std::string::npos) << frames;
  ASSERT_EQ(on.captured.lines.size(), 1u);
  EXPECT_EQ(on.captured.lines[0].level, LogLevel::kError);
  EXPECT_EQ(on.captured.lines[0].message, "went wrong");
  EXPECT_EQ(on.captured.lines[0].fields, (std::vector<std::pair<std::string, std::string>>{
                                             {"error_type", "runtime_error"}, {"stack_trace", frames}}));
}

[[gnu::noinline]] int Aborting() { std::abort(); }

// An abort is not caught: with the fault log on it writes its line first,
// then ends the process by SIGABRT as it would anyway.
TEST(FaultLogDeathTest, AnAbortInACallIsLoggedThenEndsTheProcessAsBefore) {
#if defined(__SANITIZE_THREAD__)
  // The line is made in the SIGABRT handler, on the process's way out, with
  // the allocator: ThreadSanitizer ends such a process with its own report.
  GTEST_SKIP() << "ThreadSanitizer refuses allocation inside a signal handler";
#endif
  static const FunctionEnvironment environment;
  const Function function(HandlerWrapper(Aborting), environment);
  messages::InvokeRequest request;
  request.RequestId = "req-abort";
  request.Deadline = {4'000'000'000, 0};
  messages::InvokeResponse response;
  // The switch is set inside the child, so it stays off in this process and the second check below
  // runs with the log off. The pattern wants Aborting as the first frame of the trace.
  EXPECT_EXIT(
      {
        SetFaultLog(true);
        (void)function.Invoke(request, response);
      },
      ::testing::KilledBySignal(SIGABRT),
      "ERROR req-abort abort called error_type=Abort stack_trace=\"Aborting "
      "\\(invocation/fault_log_test\\.cpp:");
  // The pattern matches only empty text, so with the log off the abort must end the process
  // without a word on standard error.
  EXPECT_EXIT((void)function.Invoke(request, response), ::testing::KilledBySignal(SIGABRT), "^$");
}

}  // namespace
}  // namespace fnrt::invocation
