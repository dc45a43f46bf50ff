#pragma once

// Compile-time description of a record: its declared name, the namespace that
// qualifies it in printed type names, and its fields in declaration order,
// each with its name and member pointer. The value stream walks these
// descriptions to define, encode and decode records; nothing here depends on
// the stream.
//
// A record type T is described by specialising RecordDescription<T>:
//
//   template <> struct invocation::RecordDescription<messages::Point> {
//     using T = messages::Point;
//     static constexpr std::string_view kName = "Point";      // "" if unnamed
//     static constexpr std::string_view kNamespace = "messages";
//     static constexpr auto kFields = std::tuple{
//         invocation::Field{"X", &T::X}, invocation::Field{"Y", &T::Y}};
//   };
//
// or, inside namespace invocation, with FN_RECORD_DESCRIPTION below:
//
//   FN_RECORD_DESCRIPTION(messages::Point, "Point", "messages",
//                         Field{"X", &T::X}, Field{"Y", &T::Y})
//
// Fields whose names do not begin with an upper-case letter may be described
// too (for bookkeeping); the stream never carries them.

#include <string_view>
#include <tuple>

namespace invocation {

template <class Record, class Member>
struct Field {
  using RecordType = Record;
  using MemberType = Member;
  std::string_view name;
  Member Record::*member;
};
template <class Record, class Member>
Field(std::string_view, Member Record::*) -> Field<Record, Member>;

template <class T>
struct RecordDescription;  // specialised for each record type

// Describes record `Type` in one line: its declared name ("" if unnamed), the
// namespace that qualifies it in printed names, and its fields, each written
// Field{"X", &T::X} with T naming the record. Use inside namespace invocation.
#define FN_RECORD_DESCRIPTION(Type, Name, Namespace, ...)     \
  template <>                                                 \
  struct RecordDescription<Type> {                            \
    using T = Type;                                           \
    static constexpr std::string_view kName = Name;           \
    static constexpr std::string_view kNamespace = Namespace; \
    static constexpr auto kFields = std::tuple{__VA_ARGS__};  \
  };

template <class T>
concept DescribedRecord = requires {
  { RecordDescription<T>::kName } -> std::convertible_to<std::string_view>;
  { RecordDescription<T>::kNamespace } -> std::convertible_to<std::string_view>;
  RecordDescription<T>::kFields;
};

}  // namespace invocation
