// The quick pass of CheckJsonSyntax must vouch for exactly the texts the
// byte-by-byte checker accepts: never for an ill-formed one (its error would
// be lost), and for every well-formed one within its depth (or the quick pass
// would buy nothing).

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "fnrt/json/internal/fast_syntax.h"
#include "fnrt/json/syntax.h"

namespace fnrt::json::internal {
namespace {

using namespace std::string_view_literals;

void ExpectSameVerdict(std::string_view text) {
  EXPECT_EQ(IsWellFormedQuick(text), CheckJsonSyntaxByteByByte(text).ok()) << '[' << text << ']';
}

constexpr std::string_view kSeeds[] = {
    R"({"a":[1,-0.5e+3,0,true,false,null,{},[],"x\"\\\/\b\f\n\r\t\u00e9Z"],"b":{"c":"d"}})",
    R"( [ 1 , 2.0E-2 , -10 , "\ud83d\ude00" ] )",
    "\"\xc3\xa9\xff plain bytes above 0x80\"",
    "0",
    "-1",
    "1e5",
    R"("a string longer than eight bytes, with an escape \" in the middle of it")",
    "{\"k\"\t:\r\n\"v\" }",
    "[[[[]]],{\"\":{\"\":[]}}]",
};

// Bytes that matter to the grammar, put in place of each byte of each seed.
constexpr std::string_view kProbes = "{}[]\",:0125-+.eEtfnul\\ \t\n\x01\x1f\x7f\x80\xff/ab"sv;

TEST(QuickSyntax, AgreesWithTheByteByByteChecker) {
  for (std::string_view seed : kSeeds) {
    ExpectSameVerdict(seed);
    for (std::size_t at = 0; at <= seed.size(); ++at) {
      ExpectSameVerdict(seed.substr(0, at));  // cut short
      std::string text(seed);
      if (at < seed.size()) {
        ExpectSameVerdict(text.erase(at, 1));  // a byte left out
        for (char probe : kProbes) {
          text = seed;
          text[at] = probe;  // a byte replaced
          ExpectSameVerdict(text);
        }
      }
      for (char probe : kProbes) {
        text = seed;
        ExpectSameVerdict(text.insert(at, 1, probe));  // a byte put in
      }
    }
  }
  for (std::string_view text :
       {""sv, " "sv, "01"sv, "1."sv, "-"sv, "tru"sv, "nulll"sv, "{\"a\" 1}"sv, "[1 2]"sv, "\"\\u12g4\""sv,
        "\"\\u12"sv, "{,}"sv, "[,]"sv, "{\"a\":1,}"sv, "1 2"sv}) {
    ExpectSameVerdict(text);
  }
}

TEST(QuickSyntax, DeepTextsAreLeftToTheByteByByteChecker) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  EXPECT_FALSE(IsWellFormedQuick(deep));
  EXPECT_TRUE(CheckJsonSyntax(deep).ok());
  const std::string unbalanced = std::string(100'000, '[') + std::string(99'999, ']') + "}";
  EXPECT_EQ(CheckJsonSyntax(unbalanced).message(), "invalid character '}' after array element");
}

}  // namespace
}  // namespace fnrt::json::internal
