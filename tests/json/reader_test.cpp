/*
 * Drives Reader, a cursor over JSON text, and checks what it reports and where it stands
 * afterwards. Render does the general walk: it peeks at the kind, then reads that value or enters
 * the container and recurses. Inside an object a key is read, then its value is read or skipped,
 * and then NextMember is asked for more; arrays do the same with NextElement. Well-formed texts
 * are compared by result, while ill-formed ones are checked just for progress and bounds.
 */
#include "fnrt/json/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "fnrt/json/syntax.h"
#include "support/json_string_cases.h"

namespace fnrt::json {
namespace {

using namespace std::string_view_literals;

// Walks the value at the cursor and writes what the cursor reports in a short
// form: objects as {key:value,...}, arrays as [...], strings quoted as read,
// numbers as #literal, and true, false, null. Every value read must move the
// cursor, whatever the text.
void Render(Reader& reader, std::string& out) {
  const ValueKind kind = reader.Peek();
  // Taken after Peek, so a move made by Peek itself would not count as progress.
  const std::size_t before = reader.position();
  switch (kind) {
    case ValueKind::kObject:
      out += '{';
      // False for an empty object. The pop_back below must then be skipped, or it would remove the
      // opening brace instead of a trailing comma.
      if (reader.EnterObject()) {
        do {
          out += reader.ReadKey();
          out += ':';
          Render(reader, out);
          out += ',';
        } while (reader.NextMember());
        out.pop_back();
      }
      out += '}';
      break;
    case ValueKind::kArray:
      out += '[';
      if (reader.EnterArray()) {
        do {
          Render(reader, out);
          out += ',';
        } while (reader.NextElement());
        out.pop_back();
      }
      out += ']';
      break;
    case ValueKind::kString: {
      // The old contents show whether ReadString replaces the text or appends to it.
      std::string text = "stale";
      reader.ReadString(text);
      out += '"' + text + '"';
      break;
    }
    case ValueKind::kNumber:
      out += '#';
      // The literal comes back as written and is not converted, so a number of 30 digits passes
      // unchanged.
      out += reader.ReadNumber();
      break;
    case ValueKind::kBool:
      out += reader.ReadBool() ? "true" : "false";
      break;
    case ValueKind::kNull:
      reader.ReadNull();
      out += "null";
      break;
    case ValueKind::kEnd:
      out += "<end>";
      // Leaves before the progress check, since at the end there is nothing to move over.
      return;
  }
  EXPECT_GT(reader.position(), before) << "the cursor stood still";
}

std::string Rendered(std::string_view text) {
  Reader reader(text);
  std::string out;
  Render(reader, out);
  return out;
}

TEST(Reader, WalksEveryKindOfValue) {
  struct WalkCase {
    std::string_view text;
    std::string_view rendered;
  };
  const WalkCase cases[] = {
      {R"( {"a" : [1, -2.5E+3, true,false , null], "b":{}, "c":[ ]} )",
       R"({a:[#1,#-2.5E+3,true,false,null],b:{},c:[]})"},
      {"0", "#0"},
      {"-0.0e-0", "#-0.0e-0"},
      {"123456789012345678901234567890", "#123456789012345678901234567890"},
      {R"("x")", R"("x")"},
      {"\t\r\n null \n", "null"},
      {"[[[]],{}]", "[[[]],{}]"},
      {R"({"":{"":""}})", R"({:{:""}})"},
      {R"([{"k":[{"k":1}]},2])", "[{k:[{k:#1}]},#2]"},
      {R"({"k\u0041":1,"\"q\"":2})", R"({kA:#1,"q":#2})"},
  };
  for (const WalkCase& c : cases) {
    // Stops at a row that is not well-formed, since the expected renderings assume valid JSON.
    ASSERT_TRUE(CheckJsonSyntax(c.text).ok()) << c.text;
    Reader reader(c.text);
    std::string out;
    Render(reader, out);
    EXPECT_EQ(out, c.rendered) << c.text;
    EXPECT_EQ(reader.Peek(), ValueKind::kEnd) << c.text;
    // Trailing whitespace must be consumed too: for "\t\r\n null \n" the cursor ends after the
    // last newline, not after null.
    EXPECT_EQ(reader.position(), c.text.size()) << c.text;
  }
}

TEST(Reader, StringsAndKeysAreUnescapedToValidUtf8) {
  std::vector<test_support::JsonStringCase> cases(std::begin(test_support::kJsonStringCases),
                                                  std::end(test_support::kJsonStringCases));
  cases.push_back({R"("")", ""});
  // The escape comes after plain bytes, so what precedes it must be carried over into the
  // unescaped text.
  cases.push_back({"\"plain then \\n escaped\"", "plain then \n escaped"});
  for (const test_support::JsonStringCase& c : cases) {
    const std::string value = std::string(c.json);
    Reader as_value(value);
    std::string text = "stale";
    as_value.ReadString(text);
    EXPECT_EQ(text, c.text) << c.json;
    EXPECT_EQ(as_value.Peek(), ValueKind::kEnd) << c.json;

    // The same string as a key, between keys that need no unescaping.
    const std::string object = R"({"a":1,)" + value + R"(:2,"b":3})";
    Reader as_key(object);
    ASSERT_TRUE(as_key.EnterObject());
    EXPECT_EQ(as_key.ReadKey(), "a");
    EXPECT_EQ(as_key.ReadNumber(), "1");
    ASSERT_TRUE(as_key.NextMember());
    EXPECT_EQ(as_key.ReadKey(), c.text) << c.json;
    EXPECT_EQ(as_key.ReadNumber(), "2") << c.json;
    ASSERT_TRUE(as_key.NextMember());
    // A plain key after an escaped one must come back with nothing left over from it.
    EXPECT_EQ(as_key.ReadKey(), "b");
    EXPECT_EQ(as_key.ReadNumber(), "3");
    EXPECT_FALSE(as_key.NextMember());
  }
}

TEST(Reader, SkipValueStepsOverOneValueUnread) {
  // Brackets and escaped quotes inside strings must not be taken for structure, or the skip would
  // end in the wrong place.
  const std::string_view skipped[] = {
      R"({"a":"]}\"[","b":[{},[]]})", R"("a\\\"b]")", "-1.5e+3", "true", "false", "null", "[[[\"x\"]]]", "{}",
  };
  for (std::string_view value : skipped) {
    const std::string text = "[" + std::string(value) + " , 7]";
    Reader reader(text);
    ASSERT_TRUE(reader.EnterArray());
    reader.SkipValue();
    // Succeeds only if the skip ended right after the value, with the space and comma still to
    // come.
    ASSERT_TRUE(reader.NextElement()) << value;
    EXPECT_EQ(reader.ReadNumber(), "7") << value;
    EXPECT_FALSE(reader.NextElement());
    EXPECT_EQ(reader.Peek(), ValueKind::kEnd);
  }
}

TEST(Reader, DeepNestingIsSkippedWithoutRecursion) {
  constexpr std::size_t kDepth = 1'000'000;
  const std::string text = R"({"deep":)" + std::string(kDepth, '[') + std::string(kDepth, ']') + R"(,"k":1})";
  Reader reader(text);
  ASSERT_TRUE(reader.EnterObject());
  EXPECT_EQ(reader.ReadKey(), "deep");
  // One call per level would need a million nested calls here.
  reader.SkipValue();
  ASSERT_TRUE(reader.NextMember());
  EXPECT_EQ(reader.ReadKey(), "k");
  EXPECT_EQ(reader.ReadNumber(), "1");
  EXPECT_FALSE(reader.NextMember());
  EXPECT_EQ(reader.position(), text.size());
}

// Texts the syntax check refuses: the cursor must still stay inside the text
// (the sanitizer builds would see a read past it) and keep moving.
TEST(Reader, UncheckedTextIsReadWithinItsBounds) {
  const std::string_view whole = R"({"a\u00e9":[1,{"k":"\ud83d\ude00"},true,null,"x\\"],"b":-2.5e3})";
  // Cuts at each byte, including the empty and the whole text, so some prefixes end inside an
  // escape or a surrogate pair.
  for (std::size_t size = 0; size <= whole.size(); ++size) {
    // Each prefix in a buffer of its own size, so any read past it is caught.
    const std::string prefix(whole.substr(0, size));
    // The rendering is dropped; what counts is Render's own progress check and that the walk ends.
    Rendered(prefix);
    Reader skipping(prefix);
    skipping.SkipValue();
    EXPECT_LE(skipping.position(), prefix.size());
  }
  const std::string_view garbage[] = {
      "}", "]",  ",,,", ":",    "{:",     "{\"a\" \"b\"}", "[1 2 3]", "{\"a\":}", "\"\\u12", "\"\\ud83d\\u",
      "x", "{x", "[{]", "\"\\", "{\"k\"",
  };
  for (std::string_view text : garbage) {
    const std::string copy(text);
    Rendered(copy);
    // A second cursor over the same text, because skipping is tested apart from reading.
    Reader skipping(copy);
    skipping.SkipValue();
    EXPECT_LE(skipping.position(), copy.size()) << text;
  }
}

}  // namespace
}  // namespace fnrt::json
