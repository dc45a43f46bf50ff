/*
 * Checks the two conversions from a failure to the error record sent in a reply. An Error returned
 * normally yields message and type only, while a fault report also yields its stack trace and sets
 * ShouldExit, which tells the caller that the process should not go on.
 */
#include "fnrt/invocation/error_record.h"

#include <gtest/gtest.h>

namespace fnrt::invocation {
namespace {

// An Error made from text alone still needs a type in its record, and that type is "Error".
TEST(ErrorRecordFor, CarriesMessageAndTypeWithoutTraceOrExit) {
  auto record = ErrorRecordFor(Error("unexpected end of JSON input", "SyntaxError"));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Message, "unexpected end of JSON input");
  EXPECT_EQ(record->Type, "SyntaxError");
  EXPECT_TRUE(record->StackTrace.empty());
  EXPECT_FALSE(record->ShouldExit);

  auto plain = ErrorRecordFor(Error::Text("out of paper"));
  EXPECT_EQ(plain->Message, "out of paper");
  EXPECT_EQ(plain->Type, "Error");
}

// Frames keep their order and number. The last one is entirely empty and must still take its place
// in the trace rather than being dropped.
TEST(FaultRecordFor, CarriesTheReportFrameByFrameAndAsksTheCallerToExit) {
  fault::FaultReport report;
  report.message = "hardware fault: invalid memory address 0x0 (null pointer) [SIGSEGV]";
  report.type = "HardwareFault";
  report.frames = {
      {"fault/fault_catcher.h", 61, "CatchFaults"}, {"main/handler.cpp", 12, "Handler.lambda1"}, {"", 0, ""}};
  auto record = FaultRecordFor(report);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->Message, report.message);
  EXPECT_EQ(record->Type, "HardwareFault");
  EXPECT_TRUE(record->ShouldExit);
  // The sizes are asserted before the loop because it indexes both lists with the same k.
  ASSERT_EQ(record->StackTrace.size(), report.frames.size());
  for (std::size_t k = 0; k < report.frames.size(); ++k) {
    ASSERT_NE(record->StackTrace[k], nullptr) << k;
    EXPECT_EQ(record->StackTrace[k]->Path, report.frames[k].path) << k;
    EXPECT_EQ(record->StackTrace[k]->Line, report.frames[k].line) << k;
    EXPECT_EQ(record->StackTrace[k]->Label, report.frames[k].label) << k;
  }

  auto bare = FaultRecordFor(fault::FaultReport{"gave up", "string", {}});
  EXPECT_EQ(bare->Message, "gave up");
  EXPECT_EQ(bare->Type, "string");
  EXPECT_TRUE(bare->StackTrace.empty());
  EXPECT_TRUE(bare->ShouldExit);
}

}  // namespace
}  // namespace fnrt::invocation
