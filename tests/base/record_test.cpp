// Records described by their member names.
#include "fnrt/base/record.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace authors {

// Without member names FN_RECORD still has to give a kFields tuple, here of size 0.
struct Empty {};
FN_RECORD(Empty)

struct Point {
  int x = 0;
  int y = 0;
  std::string label;
};
FN_RECORD(Point, x, y, label)

// Members with marks: a key, a required mark, both in either order.
struct Marked {
  int plain = 0;
  int keyed = 0;
  int needed = 0;
  int both = 0;
};
FN_RECORD(Marked, plain, (keyed, "Keyed"), (needed, fnrt::base::kRequired),
          (both, fnrt::base::kRequired, "b"))

}  // namespace authors

namespace {

// The index is a template argument because std::get needs it at compile time, which also lets the
// static_asserts below call this.
template <class T, std::size_t I>
constexpr std::string_view FieldName() {
  return std::get<I>(fnrt::base::RecordDescription<T>::kFields).name;
}

static_assert(fnrt::base::RecordDescription<authors::Empty>::kName == "Empty");
static_assert(std::tuple_size_v<decltype(fnrt::base::RecordDescription<authors::Empty>::kFields)> == 0);
static_assert(fnrt::base::RecordDescription<authors::Point>::kName == "Point");
// Empty although Point stands in namespace authors: the enclosing C++ namespace does not enter the
// description.
static_assert(fnrt::base::RecordDescription<authors::Point>::kNamespace.empty());
static_assert(std::tuple_size_v<decltype(fnrt::base::RecordDescription<authors::Point>::kFields)> == 3);
static_assert(FieldName<authors::Point, 0>() == "x" && FieldName<authors::Point, 2>() == "label");

template <class T, std::size_t I>
constexpr auto FieldOf() {
  return std::get<I>(fnrt::base::RecordDescription<T>::kFields);
}
static_assert(FieldOf<authors::Marked, 0>().name == "plain" && FieldOf<authors::Marked, 0>().key.empty() &&
              !FieldOf<authors::Marked, 0>().required);
static_assert(FieldOf<authors::Marked, 1>().name == "keyed" && FieldOf<authors::Marked, 1>().key == "Keyed" &&
              !FieldOf<authors::Marked, 1>().required);
static_assert(FieldOf<authors::Marked, 2>().name == "needed" && FieldOf<authors::Marked, 2>().key.empty() &&
              FieldOf<authors::Marked, 2>().required);
static_assert(FieldOf<authors::Marked, 3>().name == "both" && FieldOf<authors::Marked, 3>().key == "b" &&
              FieldOf<authors::Marked, 3>().required);
static_assert(FieldOf<authors::Marked, 3>().member == &authors::Marked::both);

// All three members hold different values, so a name paired with a neighbour's member pointer
// would show.
TEST(Record, FieldsNamedAfterMembersReachTheirMembers) {
  authors::Point point{1, 2, "p"};
  const auto& fields = fnrt::base::RecordDescription<authors::Point>::kFields;
  EXPECT_EQ(point.*std::get<1>(fields).member, 2);
  EXPECT_EQ(point.*std::get<2>(fields).member, "p");
}

}  // namespace
