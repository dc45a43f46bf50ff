#pragma once

// Compile-time description of a record: its declared name, the namespace that
// qualifies it in printed type names, and its fields in declaration order,
// each with its name and member pointer. The value stream and the JSON texts
// walk these descriptions; nothing here depends on either.
//
// A record is described where it is declared, in its own namespace, with
// FN_RECORD_DESCRIPTION right after the type:
//
//   namespace fnrt::messages {
//   struct Point { std::int64_t X = 0; std::int64_t Y = 0; };
//   FN_RECORD_DESCRIPTION(Point, "Point", "messages", Field{"X", &T::X}, Field{"Y", &T::Y})
//   }
//
// The macro defines DescribeRecord(base::RecordTag<Point>), which is found by
// argument-dependent lookup in the namespace of Point; RecordDescription<T>
// reads it. Fields whose names do not begin with an upper-case letter may be
// described too (for bookkeeping); the stream never carries them.
//
// Besides its name, a field may carry a key, the name it has in texts that
// name fields by key (JSON), when that differs from what the record's naming
// rule makes of the name, and a mark that it must be present in such a text.
// The value stream ignores both.

#include <concepts>
#include <string_view>
#include <tuple>

namespace fnrt::base {

template <class Record, class Member>
struct Field {
  using RecordType = Record;
  using MemberType = Member;
  std::string_view name;
  Member Record::*member;
  std::string_view key = {};  // empty: the key follows from the name
  bool required = false;      // a text that names fields by key must give this one
};
template <class Record, class Member>
Field(std::string_view, Member Record::*) -> Field<Record, Member>;

// Marks a field of FN_RECORD as one that must be present (fnrt::kRequired).
struct RequiredMark {};
inline constexpr RequiredMark kRequired{};

namespace record_internal {

constexpr void Mark(std::string_view& key, bool&, std::string_view given) { key = given; }
constexpr void Mark(std::string_view&, bool& required, RequiredMark) { required = true; }

}  // namespace record_internal

// A field with marks: a key (a string literal) and/or kRequired, in any order.
template <class Record, class Member, class... Marks>
constexpr Field<Record, Member> MarkedField(std::string_view name, Member Record::*member, Marks... marks) {
  Field<Record, Member> field{name, member};
  (record_internal::Mark(field.key, field.required, marks), ...);
  return field;
}

// The argument that selects a record's DescribeRecord; it carries the record's
// namespace into the lookup.
template <class T>
struct RecordTag {};

// What DescribeRecord returns: the name ("" if unnamed), the namespace and the
// fields as a tuple of Field.
template <class Fields>
struct RecordShape {
  std::string_view name;
  std::string_view ns;
  Fields fields;
};
template <class Fields>
RecordShape(std::string_view, std::string_view, Fields) -> RecordShape<Fields>;

// Describes record `Type` in one line, in the namespace that declares it: its
// declared name ("" if unnamed), the namespace that qualifies it in printed
// names, and its fields, each written Field{"X", &T::X} with T naming the record.
#define FN_RECORD_DESCRIPTION(Type, Name, Namespace, ...)                                 \
  [[maybe_unused]] constexpr auto DescribeRecord(::fnrt::base::RecordTag<Type>) {         \
    using T [[maybe_unused]] = Type;                                                      \
    using ::fnrt::base::Field;                                                            \
    return ::fnrt::base::RecordShape{std::string_view(Name), std::string_view(Namespace), \
                                     std::tuple{__VA_ARGS__}};                            \
  }

// Describes record `Type`, declared in the current namespace, whose fields
// are named as its members are: FN_RECORD(Point, x, y) gives the record the
// name "Point", no namespace, and the fields "x" and "y". Up to 64 members.
// A member in parentheses carries marks after its name: its key, its
// mark as required, or both, as in
//   FN_RECORD(Order, (ship_to, "shipTo"), (customer, fnrt::kRequired), items)
#define FN_RECORD(Type, ...) \
  FN_RECORD_DESCRIPTION(Type, #Type, "" __VA_OPT__(, FN_RECORD_FIELDS_(__VA_ARGS__)))

// One Field per member, comma-separated, by rescanning a macro that names
// itself again only through a deferred call.
#define FN_RECORD_FIELDS_(...) FN_RECORD_EXPAND_(FN_RECORD_FIELD_(__VA_ARGS__))
#define FN_RECORD_FIELD_(member, ...) \
  FN_RECORD_ONE_(member) __VA_OPT__(, FN_RECORD_FIELD_AGAIN_ FN_RECORD_PARENS_(__VA_ARGS__))
// A bare member name, or a parenthesised name with its marks.
#define FN_RECORD_ONE_(member) FN_RECORD_CAT_(FN_RECORD_ONE_IF_PAREN_, FN_RECORD_IS_PAREN_(member))(member)
#define FN_RECORD_ONE_IF_PAREN_0(member) \
  ::fnrt::base::Field { #member, &T::member }
#define FN_RECORD_ONE_IF_PAREN_1(member) FN_RECORD_MARKED_ member
#define FN_RECORD_MARKED_(member, ...) \
  ::fnrt::base::MarkedField(#member, &T::member __VA_OPT__(, ) __VA_ARGS__)
// 1 when `x` begins with a parenthesis, else 0: only then does the probe
// expand, into a second argument ahead of the 0.
#define FN_RECORD_IS_PAREN_(x) FN_RECORD_SECOND_OF_(FN_RECORD_PAREN_PROBE_ x, 0, ~)
#define FN_RECORD_PAREN_PROBE_(...) ~, 1
#define FN_RECORD_SECOND_OF_(...) FN_RECORD_SECOND_(__VA_ARGS__)
#define FN_RECORD_SECOND_(a, b, ...) b
#define FN_RECORD_CAT_(a, b) FN_RECORD_CAT2_(a, b)
#define FN_RECORD_CAT2_(a, b) a##b
#define FN_RECORD_FIELD_AGAIN_() FN_RECORD_FIELD_
#define FN_RECORD_PARENS_ ()
#define FN_RECORD_EXPAND_(...) \
  FN_RECORD_EXPAND4_(FN_RECORD_EXPAND4_(FN_RECORD_EXPAND4_(FN_RECORD_EXPAND4_(__VA_ARGS__))))
#define FN_RECORD_EXPAND4_(...) \
  FN_RECORD_EXPAND3_(FN_RECORD_EXPAND3_(FN_RECORD_EXPAND3_(FN_RECORD_EXPAND3_(__VA_ARGS__))))
#define FN_RECORD_EXPAND3_(...) \
  FN_RECORD_EXPAND2_(FN_RECORD_EXPAND2_(FN_RECORD_EXPAND2_(FN_RECORD_EXPAND2_(__VA_ARGS__))))
#define FN_RECORD_EXPAND2_(...) __VA_ARGS__

template <class T>
concept DescribedRecord = requires {
  { DescribeRecord(RecordTag<T>{}).name } -> std::convertible_to<std::string_view>;
  { DescribeRecord(RecordTag<T>{}).ns } -> std::convertible_to<std::string_view>;
  DescribeRecord(RecordTag<T>{}).fields;
};

// The description of a described record, as constants.
template <DescribedRecord T>
struct RecordDescription {
  static constexpr auto kShape = DescribeRecord(RecordTag<T>{});
  static constexpr std::string_view kName = kShape.name;
  static constexpr std::string_view kNamespace = kShape.ns;
  static constexpr auto kFields = kShape.fields;
};

}  // namespace fnrt::base
