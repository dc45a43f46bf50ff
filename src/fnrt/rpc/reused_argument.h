#pragma once

// The argument record a serving thread decodes its calls into, kept from one
// call to the next: a call's texts decoded into strings that have grown
// before need no allocation. After each call the record is emptied as a
// fresh one is, every described field back to its zero value, keeping only
// the storage of strings and lists up to kKeptStorageBytes each (a view of a
// message, as a received Payload is, is let go with the call).
//
// Only the argument is kept: a method sees it const, and the decoder writes
// only described fields, so an emptied record cannot differ from a fresh one.

#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "fnrt/base/record.h"

namespace fnrt::rpc::internal {

// Storage a kept string or list holds on to after a call, at most.
inline constexpr std::size_t kKeptStorageBytes = 1024;

template <class T>
inline constexpr bool kIsVector = false;
template <class U, class A>
inline constexpr bool kIsVector<std::vector<U, A>> = true;

template <class Record>
constexpr auto FieldsOf() {
  return base::RecordDescription<Record>::kFields;
}

// Whether EmptyKeepingStorage can empty a T: every described field, through
// nested records, assignable from its zero value.
template <class T>
constexpr bool CanEmpty() {
  if constexpr (std::is_same_v<T, std::string> || kIsVector<T>) {
    return true;
  } else if constexpr (base::DescribedRecord<T>) {
    return std::apply(
        [](const auto&... field) {
          return (CanEmpty<typename std::remove_cvref_t<decltype(field)>::MemberType>() && ...);
        },
        FieldsOf<T>());
  } else {
    return std::is_default_constructible_v<T> && std::is_move_assignable_v<T>;
  }
}

template <class T>
void EmptyKeepingStorage(T& value) {
  if constexpr (std::is_same_v<T, std::string> || kIsVector<T>) {
    if (value.capacity() * sizeof(typename T::value_type) > kKeptStorageBytes) {
      T().swap(value);
    } else {
      value.clear();
    }
  } else if constexpr (base::DescribedRecord<T>) {
    std::apply([&](const auto&... field) { (EmptyKeepingStorage(value.*(field.member)), ...); },
               FieldsOf<T>());
  } else {
    value = T{};
  }
}

// This thread's kept record of type Arg for the call in progress, or a fresh
// one when the kept one is in use already (a call within a call) or Arg
// cannot be emptied.
template <class Arg>
class ReusedArgument {
 public:
  ReusedArgument() {
    if constexpr (CanEmpty<Arg>()) {
      Kept& kept = ThisThreads();
      if (!kept.in_use) {
        kept.in_use = true;
        record_ = &kept.record;
        return;
      }
    }
    record_ = &fresh_.emplace();
  }
  ~ReusedArgument() {
    if constexpr (CanEmpty<Arg>()) {
      if (!fresh_) {
        EmptyKeepingStorage(*record_);
        ThisThreads().in_use = false;
      }
    }
  }
  ReusedArgument(const ReusedArgument&) = delete;
  ReusedArgument& operator=(const ReusedArgument&) = delete;

  Arg& get() { return *record_; }

 private:
  struct Kept {
    Arg record{};
    bool in_use = false;
  };
  static Kept& ThisThreads() {
    thread_local Kept kept;
    return kept;
  }

  Arg* record_ = nullptr;
  std::optional<Arg> fresh_;
};

}  // namespace fnrt::rpc::internal
