/*
 * Checks that a reused argument record looks newly made, whatever the previous call left in it.
 * Fill dirties every field of an Outer, and ExpectFresh compares every field with its default
 * after the record was emptied, directly or between two ReusedArgument lifetimes. Two tests cover
 * the storage kept and which record a call gets.
 */
#include "fnrt/rpc/reused_argument.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fnrt/base/record.h"

namespace fnrt::rpc::internal {
namespace {

struct Inner {
  std::string Name;
  std::int32_t Count = 0;
};
// Holds one field of each kind to be emptied. A field added here also needs a line in Fill and in
// ExpectFresh, or its leftovers go unnoticed.
struct Outer {
  std::string Text;
  std::vector<std::uint8_t> Data;
  std::int64_t Number = 0;
  Inner Nested;
  std::vector<Inner> Items;
  std::map<std::string, int> Table;
  std::unique_ptr<Inner> Maybe;
};
// The const member cannot be assigned, so this type cannot be emptied in place. Its default is not
// the empty text, so a wrongly cleared record would show.
struct Fixed {
  const std::string Name = "fixed";
};
FN_RECORD_DESCRIPTION(Inner, "Inner", "rpc", Field{"Name", &T::Name}, Field{"Count", &T::Count})
FN_RECORD_DESCRIPTION(Outer, "Outer", "rpc", Field{"Text", &T::Text}, Field{"Data", &T::Data},
                      Field{"Number", &T::Number}, Field{"Nested", &T::Nested}, Field{"Items", &T::Items},
                      Field{"Table", &T::Table}, Field{"Maybe", &T::Maybe})
FN_RECORD_DESCRIPTION(Fixed, "Fixed", "rpc", Field{"Name", &T::Name})

void Fill(Outer& o, std::size_t text_bytes) {
  o.Text.assign(text_bytes, 't');
  o.Data.assign(40, 7);
  o.Number = -3;
  o.Nested = Inner{"inner", 2};
  o.Items.push_back(Inner{"item", 1});
  o.Table["k"] = 1;
  o.Maybe = std::make_unique<Inner>(Inner{"p", 9});
}

void ExpectFresh(const Outer& o) {
  EXPECT_EQ(o.Text, "");
  EXPECT_TRUE(o.Data.empty());
  EXPECT_EQ(o.Number, 0);
  EXPECT_EQ(o.Nested.Name, "");
  EXPECT_EQ(o.Nested.Count, 0);
  EXPECT_TRUE(o.Items.empty());
  EXPECT_TRUE(o.Table.empty());
  EXPECT_EQ(o.Maybe, nullptr);
}

TEST(ReusedArgument, EmptiedAsAFreshRecordKeepingOnlySmallStorage) {
  Outer o;
  Fill(o, 100);
  EmptyKeepingStorage(o);
  ExpectFresh(o);
  EXPECT_GE(o.Text.capacity(), 100u) << "a small text's storage is kept";
  EXPECT_GE(o.Data.capacity(), 40u);

  // One byte past the bound: the capacity is now above kKeptStorageBytes, so the check below
  // passes only if that storage was released.
  Fill(o, kKeptStorageBytes + 1);
  EmptyKeepingStorage(o);
  ExpectFresh(o);
  EXPECT_LE(o.Text.capacity(), kKeptStorageBytes) << "a large text's storage is let go";
}

TEST(ReusedArgument, CallsInTurnShareOneRecordAndACallWithinACallGetsItsOwn) {
  const Outer* first = nullptr;
  {
    ReusedArgument<Outer> call;
    ExpectFresh(call.get());
    Fill(call.get(), 100);
    // Kept only to compare addresses once `call` has ended; it is not read through.
    first = &call.get();
    {
      ReusedArgument<Outer> inner_call;
      EXPECT_NE(&inner_call.get(), first) << "the kept record is in use";
      ExpectFresh(inner_call.get());
    }
  }
  ReusedArgument<Outer> next;
  // The same address shows that the record was reused, so the fresh fields below come from
  // emptying what Fill left, not from a new record.
  EXPECT_EQ(&next.get(), first);
  ExpectFresh(next.get());

  // A record that cannot be emptied is made afresh each time.
  static_assert(!CanEmpty<Fixed>());
  ReusedArgument<Fixed> fixed;
  EXPECT_EQ(fixed.get().Name, "fixed");
}

}  // namespace
}  // namespace fnrt::rpc::internal
