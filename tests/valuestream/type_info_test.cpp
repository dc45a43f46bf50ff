/*
 * Checks how C++ types are described at run time: TypeOf supplies kind, fields and accessors,
 * PrintedName turns that into text, and IsExportedName judges field names.
 */
#include "fnrt/valuestream/type_info.h"

#include <gtest/gtest.h>

#include "fnrt/invocation/messages.h"

namespace fnrt::valuestream {
namespace {

TEST(PrintedName, StackTraceListReadsAsTheWireNames) {
  EXPECT_EQ(PrintedName(TypeOf<decltype(messages::InvokeResponse_Error::StackTrace)>()),
            "[]*messages.InvokeResponse_Error_StackFrame");
  EXPECT_EQ(PrintedName(TypeOf<std::map<std::string, std::array<std::int16_t, 3>>>()), "map[string][3]int16");
  EXPECT_EQ(PrintedName(TypeOf<messages::InvokeRequest>()), "messages.InvokeRequest");
  EXPECT_EQ(PrintedName(TypeOf<Bytes>()), "[]uint8");
}

TEST(TypeOf, RecordFieldsKeepDeclarationOrder) {
  const TypeInfo& t = TypeOf<messages::InvokeResponse_Error>();
  ASSERT_EQ(t.kind, Kind::kRecord);
  ASSERT_EQ(t.fields.size(), 4u);
  EXPECT_EQ(t.fields[2].name, "StackTrace");
  EXPECT_EQ(t.fields[2].type().kind, Kind::kList);
  EXPECT_TRUE(t.fields[3].sendable);
  messages::InvokeResponse_Error e;
  e.ShouldExit = true;
  // The accessor turns a record's address into the field's address, so the value set through the
  // struct member must show through the returned pointer.
  EXPECT_TRUE(*static_cast<bool*>(t.fields[3].access(&e)));
}

TEST(IsExportedName, FirstLetterUpperCaseInAnyScript) {
  EXPECT_TRUE(IsExportedName("Seq"));
  EXPECT_TRUE(IsExportedName("\xC3\x89t\xC3\xA9"));  // Été
  // This letter and its lower-case form below share the lead byte D0, so the whole UTF-8 character
  // has to be decoded.
  EXPECT_TRUE(IsExportedName("\xD0\x96"));           // Ж
  EXPECT_FALSE(IsExportedName("seq"));
  EXPECT_FALSE(IsExportedName("_Seq"));
  EXPECT_FALSE(IsExportedName(""));
  EXPECT_FALSE(IsExportedName("\xD0\xB6"));  // ж
}

}  // namespace
}  // namespace fnrt::valuestream
