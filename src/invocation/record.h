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

template <class T>
concept DescribedRecord = requires {
  { RecordDescription<T>::kName } -> std::convertible_to<std::string_view>;
  { RecordDescription<T>::kNamespace } -> std::convertible_to<std::string_view>;
  RecordDescription<T>::kFields;
};

}  // namespace invocation
