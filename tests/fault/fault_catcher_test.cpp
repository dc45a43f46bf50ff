/*
 * Drives CatchFaults with bodies that throw, fault in hardware, exhaust their stack or leave by
 * thread exit, and checks the FaultReport that comes back. The small functions near the top raise
 * the faults, and some record the line they raise on in a global, which a test reads only after
 * the body has run. HasFrame and Trace search and print a report's frames, and ExpectCaughtFault
 * adds the checks shared by caught faults. Faults that must end the process run in death-test
 * children, where the exit status and the text on standard error are matched instead.
 */
#include "fnrt/fault/fault_catcher.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unwind.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fnrt/base/error.h"
#include "fnrt/fault/stack_frames.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// One family of compilers announces sanitizers by predefined macros, the other through
// __has_feature. That test is nested because a preprocessor without __has_feature could not parse
// it on the same line as the defined() check.
#define FN_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FN_SANITIZED_BUILD 1
#endif
#endif

namespace {

using fnrt::fault::CatchFaults;
using fnrt::fault::FaultReport;

// The initialiser runs before any test does, so the handlers are in place for the whole process
// and no test has to install them. The value itself is not used.
const int kInstalled = [] {
  fnrt::fault::InstallProcessFaultHandlers();
  return 0;
}();

// HasFrame compares this for equality with a frame's path, so it must be spelled as the frames
// spell it, which is without the leading tests directory.
constexpr std::string_view kThisFile = "fault/fault_catcher_test.cpp";

// Keeps the compiler from proving anything about the values that fault.
volatile int zero = 0;
// Keeps a function out of inlining and interprocedural optimisation, so its
// frame and its fault stay where the test puts them (clang has no noipa).
#if defined(__clang__)
#define KEEP_FRAME [[gnu::noinline]]
#else
#define KEEP_FRAME [[gnu::noipa]]
#endif

// The outer volatile forces the pointer to be loaded at run time, so it is not known to be null.
// The inner one keeps the read through it from being dropped.
volatile int* volatile null_pointer = nullptr;

int throw_line = 0;
KEEP_FRAME void ThrowRuntimeError() {
  // __LINE__ + 1 names the line below, so the assignment and the throw must stay on adjacent
  // lines. The other functions that record a line depend on the same layout.
  throw_line = __LINE__ + 1;
  throw std::runtime_error("boom");
}

int null_line = 0;
// Only ever set to true by the destructor, so a test that reads it must clear it first.
bool destructor_ran = false;
struct MarksDestruction {
  ~MarksDestruction() { destructor_ran = true; }
};
// The attribute keeps an undefined-behaviour sanitizer from checking the pointer ahead of the
// load, so that the processor raises the fault and not the sanitizer's own report.
KEEP_FRAME __attribute__((no_sanitize("undefined"))) int ReadThroughNull() {
  MarksDestruction guard;
  null_line = __LINE__ + 1;
  return *null_pointer;
}

int divide_line = 0;
// Relies on a processor that traps on integer division by zero, as x86 does. The volatile divisor
// keeps the division from being folded away.
KEEP_FRAME __attribute__((no_sanitize("undefined"))) int DivideByZero() {
  divide_line = __LINE__ + 1;
  return 7 / zero;
}

KEEP_FRAME int RunIllegalInstruction() { __builtin_trap(); }

// Recurses `depth` times, then faults by `fault`; the addition after the call
// keeps it from becoming a tail call.
KEEP_FRAME int Recurse(int depth, int (*fault)()) {
  // The fault is raised at the innermost level, so Recurse(100, f) has 101 frames of its own on
  // the stack when f runs.
  if (depth == 0) return fault();
  return Recurse(depth - 1, fault) + zero;
}

// A negative line accepts any line of the function. Otherwise label, path and line must all match
// within a single frame.
bool HasFrame(const FaultReport& error, std::string_view label, int line = -1) {
  for (const fnrt::fault::StackFrame& frame : error.frames) {
    if (frame.label == label && frame.path == kThisFile && (line < 0 || frame.line == line)) return true;
  }
  return false;
}

std::string Trace(const FaultReport& error) {
  std::string text;
  for (const fnrt::fault::StackFrame& frame : error.frames) {
    text += "  " + frame.label + " " + frame.path + ":" + std::to_string(frame.line) + "\n";
  }
  return text;
}

// The catcher's frame comes first, and the thread is fine afterwards.
void ExpectCaughtFault(const FaultReport& error) {
  ASSERT_FALSE(error.frames.empty());
  ASSERT_LE(error.frames.size(), fnrt::fault::kMaxStackFrames);
  EXPECT_EQ(error.frames[0].label, "CatchFaults") << Trace(error);
  EXPECT_EQ(error.frames[0].path, "fault/fault_catcher.h") << Trace(error);
  int calls = 0;
  // An empty answer after exactly one call shows that nothing of the earlier fault stays behind to
  // be reported again or to keep the next body from running.
  EXPECT_FALSE(CatchFaults([&] { ++calls; }).has_value());
  EXPECT_EQ(calls, 1);
}

// Has no text form, so its case below expects a message that names the type instead of showing a
// value.
struct Point {
  int x, y;
};

TEST(CatchFaults, ReturnsNothingWhenTheBodyReturns) {
  int calls = 0;
  EXPECT_FALSE(CatchFaults([&] { ++calls; }).has_value());
  EXPECT_EQ(calls, 1);
}

// The expected types are short names: std::out_of_range gives "out_of_range", and both Point and
// Point* give "Point". The three ways of throwing text all give "string", while an Error value
// supplies its own type.
TEST(CatchFaults, EveryKindOfThrownValueBecomesAReport) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*raise)();
    const char* message;
    const char* type;
  };
  const Case cases[] = {
      {"runtime_error", [] { throw std::runtime_error("disk on fire"); }, "disk on fire", "runtime_error"},
      {"derived exception", [] { throw std::out_of_range("index 7"); }, "index 7", "out_of_range"},
      {"text literal", [] { throw "plain text"; }, "plain text", "string"},
      {"std::string", [] { throw std::string("owned text"); }, "owned text", "string"},
      {"string_view", [] { throw std::string_view("viewed text"); }, "viewed text", "string"},
      {"error value", [] { throw fnrt::base::Error("bad input", "InputError"); }, "bad input", "InputError"},
      {"int", [] { throw 42; }, "42", "int"},
      {"negative long", [] { throw -7L; }, "-7", "long"},
      {"double", [] { throw 2.5; }, "2.5", "double"},
      {"bool", [] { throw true; }, "true", "bool"},
      {"record",
       [] {
         throw Point{1, 2};
       },
       "fault raised with a value of type (anonymous namespace)::Point", "Point"},
      {"pointer to record", [] { throw static_cast<Point*>(nullptr); },
       "fault raised with a value of type (anonymous namespace)::Point*", "Point"},
      {"nullptr", [] { throw nullptr; }, "fault raised without a value", "nullptr_t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = CatchFaults(c.raise);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message, c.message);
    EXPECT_EQ(error->type, c.type);
    ExpectCaughtFault(*error);
  }
}

TEST(CatchFaults, TraceHoldsTheThrowingFunctionAndItsCaller) {
  const auto error = CatchFaults([] { ThrowRuntimeError(); });
  ASSERT_TRUE(error.has_value());
  ExpectCaughtFault(*error);
  EXPECT_TRUE(HasFrame(*error, "ThrowRuntimeError", throw_line)) << Trace(*error);
  // The body is listed under the test that armed the catcher.
  bool caller_listed = false;
  for (const fnrt::fault::StackFrame& frame : error->frames) {
    // A substring search, because googletest builds a class name around the test's name and the
    // frame's label holds more than the name alone.
    caller_listed |= frame.label.find("TraceHoldsTheThrowingFunctionAndItsCaller") != std::string::npos;
  }
  EXPECT_TRUE(caller_listed) << Trace(*error);
}

// The 101 Recurse frames alone exceed the limit. That the last kept frame is still a Recurse shows
// that the outer end of the stack is what gets dropped.
TEST(CatchFaults, DeepStackIsCutAtThirtyTwoFrames) {
  const auto error = CatchFaults([] { Recurse(100, []() -> int { throw "deep"; }); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message, "deep");
  EXPECT_EQ(error->type, "string");
  EXPECT_EQ(error->frames.size(), fnrt::fault::kMaxStackFrames) << Trace(*error);
  ExpectCaughtFault(*error);
  EXPECT_EQ(error->frames.back().label, "Recurse") << Trace(*error);
}

TEST(CatchFaults, RethrownExceptionKeepsTheTraceOfItsThrow) {
  const auto error = CatchFaults([] {
    try {
      ThrowRuntimeError();
    } catch (const std::exception&) {
      // By now the frame of ThrowRuntimeError has been unwound, so finding it in the report proves
      // that the trace was taken at the first throw and not at this one.
      throw;
    }
  });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message, "boom");
  EXPECT_TRUE(HasFrame(*error, "ThrowRuntimeError", throw_line)) << Trace(*error);
  ExpectCaughtFault(*error);
}

TEST(CatchFaults, NestedCatchersEachCatchTheirOwn) {
  std::optional<FaultReport> inner;
  const auto outer = CatchFaults([&] {
    // The inner catcher must hand control back to the outer body, which then throws in its turn.
    // The outer report must hold the second message, with nothing left over from the first.
    inner = CatchFaults([] { throw std::logic_error("inner"); });
    throw std::logic_error("outer");
  });
  ASSERT_TRUE(inner.has_value());
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(inner->message, "inner");
  EXPECT_EQ(outer->message, "outer");
  ExpectCaughtFault(*outer);
}

// A raise by foreign code carries no C++ type at all; it is answered as a
// fault all the same.
void DeleteForeign(_Unwind_Reason_Code, _Unwind_Exception*) {}
KEEP_FRAME void RaiseForeignException() {
  // Static, because the exception object has to outlive this frame while the stack is unwound. It
  // is cleared on each call since the unwinder keeps private data in it.
  static _Unwind_Exception exception;
  std::memset(&exception, 0, sizeof exception);
  // Copies just the bytes that fill the class field, without the terminating null. A class that is
  // not a C++ runtime's own marks the exception as foreign.
  std::memcpy(&exception.exception_class, "TESTxxxx", sizeof exception.exception_class);
  // The cleanup can be empty because the object has static storage and there is nothing to free.
  exception.exception_cleanup = &DeleteForeign;
  // Using the result keeps the raise from becoming a tail call.
  zero = static_cast<int>(_Unwind_RaiseException(&exception));
}

TEST(CatchFaults, ForeignExceptionIsAnsweredAsAFault) {
  const auto error = CatchFaults([] { RaiseForeignException(); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->type, "ForeignException");
  EXPECT_FALSE(error->message.empty());
  ExpectCaughtFault(*error);
  EXPECT_TRUE(HasFrame(*error, "RaiseForeignException")) << Trace(*error);
}

TEST(CatchFaults, EachThreadCatchesItsOwnFaults) {
  std::vector<std::string> messages(4);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < messages.size(); ++k) {
    // The vector has its full size before the threads start and each thread writes only its own
    // element, so no lock is needed. k is captured by value because the loop goes on changing it.
    threads.emplace_back([&messages, k] {
      for (int round = 0; round < 20; ++round) {
        const auto error = CatchFaults([k] { throw std::runtime_error("thread " + std::to_string(k)); });
        messages[k] = error ? error->message : "none";
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t k = 0; k < messages.size(); ++k) EXPECT_EQ(messages[k], "thread " + std::to_string(k));
}

// Skipping in SetUp keeps the test's body from running. Only sanitized builds ask whether faults
// are caught; in other builds the tests run regardless, so a catcher that is not working shows up
// as failures.
class HardwareFaults : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(FN_SANITIZED_BUILD)
    if (!fnrt::fault::CatchesHardwareFaults()) GTEST_SKIP() << "the sanitizer handles hardware faults itself";
#endif
  }
};

TEST_F(HardwareFaults, NullAccessUnwindsFromTheFaultingInstruction) {
  destructor_ran = false;
  const auto error = CatchFaults([] { ReadThroughNull(); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->type, "HardwareFault");
  EXPECT_NE(error->message.find("invalid memory address 0x0"), std::string::npos) << error->message;
  EXPECT_TRUE(HasFrame(*error, "ReadThroughNull", null_line)) << Trace(*error);
  // A load is not a call, so the guard is destroyed only if the compiler's cleanup tables cover
  // the faulting instruction as well.
  EXPECT_TRUE(destructor_ran);  // the faulting function's own locals were destroyed
  ExpectCaughtFault(*error);
}

TEST_F(HardwareFaults, ArithmeticAndIllegalInstructionFaults) {
  const auto divide = CatchFaults([] { DivideByZero(); });
  ASSERT_TRUE(divide.has_value());
  EXPECT_EQ(divide->type, "HardwareFault");
  EXPECT_NE(divide->message.find("integer divide by zero"), std::string::npos) << divide->message;
  EXPECT_TRUE(HasFrame(*divide, "DivideByZero", divide_line)) << Trace(*divide);
  ExpectCaughtFault(*divide);

  const auto illegal = CatchFaults([] { RunIllegalInstruction(); });
  ASSERT_TRUE(illegal.has_value());
  EXPECT_NE(illegal->message.find("illegal instruction"), std::string::npos) << illegal->message;
  // No line is asked for here, since RunIllegalInstruction does not record one.
  EXPECT_TRUE(HasFrame(*illegal, "RunIllegalInstruction")) << Trace(*illegal);
  ExpectCaughtFault(*illegal);
}

// The same cut as for a throw, but with the trace starting from a signal: the faulting function is
// kept and the far callers are lost.
TEST_F(HardwareFaults, DeepStackFaultIsCutAtThirtyTwoFrames) {
  const auto error = CatchFaults([] { Recurse(100, [] { return ReadThroughNull(); }); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->frames.size(), fnrt::fault::kMaxStackFrames);
  EXPECT_TRUE(HasFrame(*error, "ReadThroughNull", null_line)) << Trace(*error);
  EXPECT_EQ(error->frames.back().label, "Recurse") << Trace(*error);
  ExpectCaughtFault(*error);
}

TEST_F(HardwareFaults, RepeatedFaultsOnOneThreadAndOnOthers) {
  // A handler left by unwinding does not return, so the signal could stay blocked, and the kernel
  // would end the process at the next such fault. Repeating the fault shows that this does not
  // happen.
  for (int round = 0; round < 3; ++round) {
    const auto error = CatchFaults([] { ReadThroughNull(); });
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->type, "HardwareFault");
  }
  std::string type;
  // The new thread does no set-up of its own before faulting. Joining it first makes the read of
  // type below free of a race.
  std::thread([&] {
    const auto error = CatchFaults([] { DivideByZero(); });
    type = error ? error->type : "none";
  }).join();
  EXPECT_EQ(type, "HardwareFault");
}

KEEP_FRAME int ReadPastTheEnd() {
  const std::vector<int> none;
  // The vector is empty, so index 3 is out of range and the exception is thrown from a helper
  // inside the library, not from this function.
  return none.at(3);
}

int rethrow_line = 0;
KEEP_FRAME void RethrowStored() {
  const std::exception_ptr stored = std::make_exception_ptr(std::logic_error("stored"));
  // The line wanted is that of the rethrow, because making the stored exception is not where the
  // fault arises.
  rethrow_line = __LINE__ + 1;
  std::rethrow_exception(stored);
}

// The frame after the catcher's is the one in which the fault arose: none of
// the fault path's own (the raise routines, the unwinder, the signal handler
// and the signal's return) lies between them.
TEST_F(HardwareFaults, TheFrameAfterTheCatchersIsTheOneInWhichTheFaultArose) {
  // line is a pointer because the recorded lines are filled in only when the body runs. Copying
  // the values into the table would take them too early.
  struct Case {
    const char* what;
    void (*body)();
    const char* label;  // of the second frame
    const int* line;    // the second frame's line in this file, or null for another file's frame
    const char* then;   // the label of the third frame
  } cases[] = {
      {"a throw", [] { ThrowRuntimeError(); }, "ThrowRuntimeError", &throw_line, nullptr},
      {"a null read", [] { ReadThroughNull(); }, "ReadThroughNull", &null_line, nullptr},
      {"a division by zero", [] { DivideByZero(); }, "DivideByZero", &divide_line, nullptr},
      {"std::rethrow_exception", [] { RethrowStored(); }, "RethrowStored", &rethrow_line, nullptr},
      // The standard library's own throwing function arose the fault; the
      // caller's line follows it.
      {"a throw inside the standard library", [] { ReadPastTheEnd(); }, "__throw_out_of_range_fmt", nullptr,
       "ReadPastTheEnd"},
  };
  for (const Case& c : cases) {
    const auto error = CatchFaults(c.body);
    ASSERT_TRUE(error.has_value()) << c.what;
    ASSERT_GE(error->frames.size(), 2u) << c.what;
    EXPECT_EQ(error->frames[0].label, "CatchFaults") << c.what << "\n" << Trace(*error);
    const fnrt::fault::StackFrame& second = error->frames[1];
    EXPECT_EQ(second.label, c.label) << c.what << "\n" << Trace(*error);
    if (c.line != nullptr) {
      EXPECT_EQ(second.path, kThisFile) << c.what << "\n" << Trace(*error);
      EXPECT_EQ(second.line, *c.line) << c.what << "\n" << Trace(*error);
    }
    // (Its line is that of the standard library's code inlined into it.)
    if (c.then != nullptr) {
      EXPECT_EQ(error->frames[2].label, c.then) << c.what << "\n" << Trace(*error);
    }
    // Searches the whole trace, not only the frames next to the catcher's, for the runtime's raise
    // routines and the signal handler.
    for (const fnrt::fault::StackFrame& frame : error->frames) {
      EXPECT_EQ(frame.label.find("__cxa_"), std::string::npos) << c.what << "\n" << Trace(*error);
      EXPECT_EQ(frame.label.find("OnFaultSignal"), std::string::npos) << c.what << "\n" << Trace(*error);
    }
  }
}

using EscapingFaultsDeathTest = HardwareFaults;

TEST_F(EscapingFaultsDeathTest, NullAccessOutsideACatcherEndsTheProcessWithStatusTwo) {
  // The statement runs in a child process, so the fault ends that child and the test goes on to
  // compare its status and standard error.
  EXPECT_EXIT(ReadThroughNull(), ::testing::ExitedWithCode(2), "fatal fault: invalid memory address");
}

// The report of a fault no catcher stops names the frames from the faulting
// one outward, with their files and lines, as a trace does. (A sanitizer may
// put a line of its own before the frames.)
TEST_F(EscapingFaultsDeathTest, FaultOnAThreadWithoutACatcherIsReportedWithNamesAndLines) {
  // The fault has to be taken once in this process, because the pattern is built here and a value
  // of null_line set in the child would never come back.
  ASSERT_TRUE(CatchFaults([] { ReadThroughNull(); }).has_value());  // sets null_line
  const std::string faulting_line = "fault_catcher_test.cpp:" + std::to_string(null_line);
  // The repeated group accepts only lines that do not start with a space, so the first indented
  // line must be the faulting function. A frame of the handler ahead of it would fail the match.
  EXPECT_EXIT(std::thread([] { ReadThroughNull(); }).join(), ::testing::ExitedWithCode(2),
              "fatal fault: invalid memory address [^\n]*\nstack:\n([^ ][^\n]*\n)*  main\\.ReadThroughNull\n "
              "     [^\n]*" +
                  faulting_line + "\n");
}

TEST(EscapingFaultsDeath, UncaughtExceptionOnAnyThreadEndsTheProcessWithStatusTwo) {
  // An exception that leaves a thread's function reaches std::terminate, which by default aborts
  // with a signal. Status 2 shows that the installed handler answered instead.
  EXPECT_EXIT(std::thread([] { throw std::runtime_error("escaped"); }).join(), ::testing::ExitedWithCode(2),
              "fatal fault: uncaught fault of type runtime_error: escaped");
}

TEST(EscapingFaultsDeath, ThreadExitThroughACatcherEndsTheProcessWithStatusTwo) {
  // Where pthread_exit unwinds the stack, it passes through the catcher without being a fault to
  // report. The expected end is a fatal message, not a returned FaultReport.
  EXPECT_EXIT(std::thread([] { (void)CatchFaults([] { pthread_exit(nullptr); }); }).join(),
              ::testing::ExitedWithCode(2), "fatal fault: thread exit or cancellation");
}

KEEP_FRAME int ExhaustStack(int depth) {
  volatile char frame[1024];
  // Writing the array here and reading it after the call keeps the whole kilobyte in every frame
  // and rules out a tail call.
  frame[0] = static_cast<char>(depth);
  if (depth < 0) return 0;  // never: the stack runs out first
  return ExhaustStack(depth + 1) + frame[0];
}

TEST_F(HardwareFaults, ExhaustedStackIsCaughtOnTheAlternateStack) {
  std::string type;
  std::size_t frames = 0;
  // A thread of its own, with a small stack, so the overflow comes quickly.
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // At 1024 bytes or more a frame, 256 KiB is gone in fewer than 256 calls, yet that is still deep
  // enough to fill the trace to its limit.
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  // Carries both results through the thread's single void* argument. It lives in the test's frame,
  // which is sound because the test joins the thread before leaving.
  struct Result {
    std::string* type;
    std::size_t* frames;
  } result{&type, &frames};
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* arg) -> void* {
                  auto* out = static_cast<Result*>(arg);
                  const auto error = CatchFaults([] { ExhaustStack(0); });
                  *out->type = error ? error->type : "none";
                  *out->frames = error ? error->frames.size() : 0;
                  // Runs on the stack that has just overflowed, to show that it and the catcher
                  // work again. A failure replaces the type, so the check after the join reports
                  // it.
                  const auto after = CatchFaults([] {});
                  if (after.has_value()) *out->type = "not usable afterwards";
                  return nullptr;
                },
                &result),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(type, "HardwareFault");
  EXPECT_EQ(frames, fnrt::fault::kMaxStackFrames);
}

}  // namespace
