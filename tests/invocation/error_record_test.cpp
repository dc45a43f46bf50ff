#include "invocation/error_record.h"

#include <gtest/gtest.h>

namespace invocation {
namespace {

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

}  // namespace
}  // namespace invocation
