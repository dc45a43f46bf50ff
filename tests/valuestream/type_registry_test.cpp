/*
 * Pins down the ids, names and definitions that a TypeRegistry gives to types, and the two-way
 * pairing that a NameRegistry keeps. New ids are handed out from 65 on when a type is first met,
 * and looking up a record also registers the types its fields reach. The order of lookups and of
 * fields therefore decides the numbers expected here. Each test builds its own registry, so
 * numbering starts afresh.
 */
#include "fnrt/valuestream/type_registry.h"

#include <gtest/gtest.h>

#include "fnrt/invocation/messages.h"
#include "fnrt/rpc/call_headers.h"
#include "fnrt/valuestream/name_registry.h"

namespace fnrt::valuestream {
namespace {

using messages::InvokeResponse;
using messages::InvokeResponse_Error;
using messages::InvokeResponse_Error_StackFrame;
using StackTrace = decltype(InvokeResponse_Error::StackTrace);

TEST(TypeRegistry, PredefinedTypesKeepTheirIdsWhateverTheWidth) {
  TypeRegistry types;
  // Signed integers of different widths share id 2, unsigned ones share 3, and a pointer takes the
  // id of what it points to, as unique_ptr to string shows with 6.
  const std::pair<const TypeInfo*, TypeId> cases[] = {
      {&TypeOf<bool>(), 1},
      {&TypeOf<std::int8_t>(), 2},
      {&TypeOf<std::int32_t>(), 2},
      {&TypeOf<std::uint16_t>(), 3},
      {&TypeOf<std::uint64_t>(), 3},
      {&TypeOf<float>(), 4},
      {&TypeOf<Bytes>(), 5},
      {&TypeOf<std::string>(), 6},
      {&TypeOf<std::unique_ptr<std::string>>(), 6},
      {&TypeOf<std::complex<float>>(), 7},
      {&TypeOf<Interface>(), 8},
      {&TypeOf<TypeDefinition>(), 16},
      {&TypeOf<ArrayDef>(), 17},
      {&TypeOf<CommonDef>(), 18},
      {&TypeOf<SliceDef>(), 19},
      {&TypeOf<StructDef>(), 20},
      {&TypeOf<FieldDef>(), 21},
      {&TypeOf<std::vector<FieldDef>>(), 22},
      {&TypeOf<MapDef>(), 23},
      {&TypeOf<EncoderDef>(), 24},
  };
  for (const auto& [type, id] : cases) {
    const RegisteredType& entry = types.Lookup(*type);
    EXPECT_EQ(entry.id, id) << PrintedName(*type);
    EXPECT_FALSE(entry.definition.has_value()) << PrintedName(*type);
  }
  // Nothing was registered, so the first new type still gets 65.
  EXPECT_EQ(types.Lookup(TypeOf<rpc::Response>()).id, 65);
}

TEST(TypeRegistry, InvokeResponseGraphIsRegisteredInOneStepWithItsNames) {
  TypeRegistry types;
  // This lookup uses up 65, which moves the whole graph below to 66 and up.
  EXPECT_EQ(types.Lookup(TypeOf<rpc::Response>()).id, 65);
  // The pointer is looked through: the entry has the id and name of the record itself.
  const RegisteredType& reply = types.Lookup(TypeOf<std::unique_ptr<InvokeResponse>>());
  EXPECT_EQ(reply.id, 66);
  EXPECT_EQ(reply.name, "InvokeResponse");

  // The references are kept across further lookups and compared by address below, so entries need
  // stable addresses.
  const RegisteredType& error = types.Lookup(TypeOf<InvokeResponse_Error>());
  const RegisteredType& frame = types.Lookup(TypeOf<InvokeResponse_Error_StackFrame>());
  const RegisteredType& list = types.Lookup(TypeOf<StackTrace>());
  EXPECT_EQ(error.id, 67);
  EXPECT_EQ(error.name, "InvokeResponse_Error");
  EXPECT_EQ(frame.id, 68);
  EXPECT_EQ(frame.name, "");  // first met as the element of a list of pointers
  // A list gets its id after its element, hence 69 after the frame's 68, while a record gets its
  // own before its field types, as 66 and 67 show.
  EXPECT_EQ(list.id, 69);
  EXPECT_EQ(list.name, "[]*messages.InvokeResponse_Error_StackFrame");

  // ASSERT rather than EXPECT, because the next line dereferences both and must not run when
  // either is empty.
  ASSERT_TRUE(error.definition && error.definition->StructDef);
  const StructDef& def = *error.definition->StructDef;
  EXPECT_EQ(def.CommonDef.Name, "InvokeResponse_Error");
  EXPECT_EQ(def.CommonDef.Id, 67);
  ASSERT_EQ(def.Field.size(), 4u);
  EXPECT_EQ(def.Field[2].Name, "StackTrace");
  EXPECT_EQ(def.Field[2].Id, 69);
  EXPECT_EQ(def.Field[3].Id, 1);
  ASSERT_TRUE(list.definition && list.definition->SliceDef);
  EXPECT_EQ(list.definition->SliceDef->Elem, 68);
  ASSERT_EQ(list.reaches.size(), 1u);
  EXPECT_EQ(list.reaches[0], &frame);

  // The printed name carries the package prefix, unlike the registered name checked above, which
  // is plain InvokeResponse.
  EXPECT_EQ(types.PrintedNameOf(66), "messages.InvokeResponse");
  EXPECT_EQ(types.PrintedNameOf(69), "[]*messages.InvokeResponse_Error_StackFrame");
  EXPECT_EQ(types.PrintedNameOf(6), "string");
  EXPECT_EQ(types.PrintedNameOf(16), "valuestream.TypeDefinition");
  // 70 is the next id, not handed out yet, and 9 lies between the predefined 8 and 16. Both give
  // nullopt, not an empty string.
  EXPECT_EQ(types.PrintedNameOf(70), std::nullopt);
  EXPECT_EQ(types.PrintedNameOf(9), std::nullopt);
  EXPECT_EQ(types.Find(67), &error);
}

// Names depend on where a type is first met: array elements and map keys
// and elements are unnamed, an unnamed field type takes its printed form.
struct Leaf {
  std::int64_t V = 0;
};
// Field order fixes the ids expected below: Pair brings in Leaf (66) and then the array (67),
// ByName the map (68), List the vector (69) and Empty its record (70). Self adds none. Moving a
// field changes these numbers.
struct Holder {
  std::array<Leaf, 2> Pair;
  std::map<std::string, Leaf> ByName;
  std::vector<Leaf> List;
  rpc::EmptyRecord Empty;
  // A record that points to itself can only be registered if its id exists before its fields are
  // visited.
  Holder* Self = nullptr;
};

FN_RECORD_DESCRIPTION(Leaf, "Leaf", "test", Field{"V", &T::V})

FN_RECORD_DESCRIPTION(Holder, "Holder", "test", Field{"Pair", &T::Pair}, Field{"ByName", &T::ByName}, Field{"List", &T::List}, Field{"Empty", &T::Empty}, Field{"Self", &T::Self})


TEST(TypeRegistry, OrderAndNamesFollowWhereTypesAreFirstMet) {
  TypeRegistry types;
  const RegisteredType& holder = types.Lookup(TypeOf<Holder>());
  EXPECT_EQ(holder.id, 65);
  const RegisteredType& leaf = types.Lookup(TypeOf<Leaf>());
  EXPECT_EQ(leaf.id, 66);    // met first as the array's element, before the array
  EXPECT_EQ(leaf.name, "");  // array elements are unnamed
  const RegisteredType& pair = types.Lookup(TypeOf<std::array<Leaf, 2>>());
  EXPECT_EQ(pair.id, 67);
  EXPECT_EQ(pair.name, "[2]test.Leaf");
  ASSERT_TRUE(pair.definition && pair.definition->ArrayDef);
  EXPECT_EQ(pair.definition->ArrayDef->Len, 2);
  EXPECT_EQ(pair.definition->ArrayDef->Elem, 66);
  const RegisteredType& map = types.Lookup(TypeOf<std::map<std::string, Leaf>>());
  EXPECT_EQ(map.id, 68);
  ASSERT_TRUE(map.definition && map.definition->MapDef);
  EXPECT_EQ(map.definition->MapDef->Key, 6);
  EXPECT_EQ(map.definition->MapDef->Elem, 66);
  EXPECT_EQ(types.Lookup(TypeOf<std::vector<Leaf>>()).id, 69);
  const RegisteredType& empty = types.Lookup(TypeOf<rpc::EmptyRecord>());
  EXPECT_EQ(empty.id, 70);
  EXPECT_EQ(empty.name, "struct {}");
  ASSERT_EQ(holder.definition->StructDef->Field.size(), 5u);
  EXPECT_EQ(holder.definition->StructDef->Field[4].Id, 65);  // the pointer back to itself
  EXPECT_EQ(holder.reaches.size(), 5u);
  // Nothing follows 70, so the lookups of the parts found existing entries or took exactly the ids
  // listed, and Leaf was registered once though three fields use it.
  EXPECT_EQ(types.PrintedNameOf(71), std::nullopt);
}

TEST(NameRegistry, BuiltInScalarsAndListsInBothDirections) {
  NameRegistry names;
  EXPECT_EQ(names.NameOf(TypeOf<std::int64_t>()), "int64");
  EXPECT_EQ(names.NameOf(TypeOf<std::vector<std::string>>()), "[]string");
  EXPECT_EQ(names.NameOf(TypeOf<Bytes>()), "[]uint8");
  EXPECT_EQ(names.NameOf(TypeOf<std::shared_ptr<double>>()), "float64");
  EXPECT_EQ(names.NameOf(TypeOf<rpc::Response>()), std::nullopt);
  // Comparing addresses works because TypeOf returns the same TypeInfo object for a type each
  // time.
  EXPECT_EQ(names.TypeNamed("[]int32"), &TypeOf<std::vector<std::int32_t>>());
  EXPECT_EQ(names.TypeNamed("rpc.Response"), nullptr);

  // A pairing may be repeated, and a pointer counts as its pointee, but a name cannot move to a
  // second type, nor a type take a second name.
  EXPECT_TRUE(names.Register("Response", TypeOf<rpc::Response>()).ok());
  EXPECT_TRUE(names.Register("Response", TypeOf<std::unique_ptr<rpc::Response>>()).ok());  // same pairing
  EXPECT_FALSE(names.Register("Response", TypeOf<rpc::Request>()).ok());
  EXPECT_FALSE(names.Register("Other", TypeOf<rpc::Response>()).ok());
  // The refused calls must leave no trace: the first pairing still holds and the name Other stays
  // unknown.
  EXPECT_EQ(names.TypeNamed("Response"), &TypeOf<rpc::Response>());
  EXPECT_EQ(names.TypeNamed("Other"), nullptr);
}

}  // namespace
}  // namespace fnrt::valuestream
