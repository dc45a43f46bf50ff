#pragma once

// The typed decoder behind json::DecodeJson: one walk of a checked text with
// json::Reader, dispatched at compile time on the target's type. decode.h
// states the rules.
// The public templates include it, so it sits beside them rather than in
// internal/; its names, in json::internal, are no interface.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "fnrt/base/error.h"
#include "fnrt/base/record.h"
#include "fnrt/json/decode_depth.h"
#include "fnrt/json/key_match.h"
#include "fnrt/json/number_text.h"
#include "fnrt/json/raw_json.h"
#include "fnrt/json/reader.h"
#include "fnrt/json/record_keys.h"
#include "fnrt/json/type_kinds.h"
#include "fnrt/json/type_name.h"

namespace fnrt::json {

// How DecodeJson reads and words its errors (decode.h); the defaults are the
// rules of typed events.
struct DecodeOptions {
  // The client context's wording: a syntax error without its byte offset,
  // and a mismatch placed by the member being decoded rather than by its
  // path: "field <Record>.<key>" with the innermost record whose member was
  // last matched, or "value" once a comma between an object's members (of a
  // record or a map) has cleared that member context.
  bool member_context = false;
  // Only checks: the walk and its result are the same, but no text is kept
  // and no map entry or list element stored, so that a large text costs no
  // memory beyond itself.
  bool check_only = false;
};

}  // namespace fnrt::json

namespace fnrt::json::internal {

using base::Error;

// Which targets the decoder knows. A record counts as decodable by being
// described; its fields are checked where it is decoded, so a record may
// hold a list of itself.
template <class T>
struct IsDecodable : std::bool_constant<std::same_as<T, std::string> || std::same_as<T, bool> || Integer<T> ||
                                        Floating<T> || std::same_as<T, RawJson> || base::DescribedRecord<T>> {
};
template <class E, class A>
struct IsDecodable<std::vector<E, A>> : IsDecodable<E> {};
template <class E, std::size_t N>
struct IsDecodable<std::array<E, N>> : IsDecodable<E> {};
template <class V>
struct IsDecodable<std::optional<V>> : IsDecodable<V> {};
template <class V, class C, class A>
struct IsDecodable<std::map<std::string, V, C, A>> : IsDecodable<V> {};
template <class V, class H, class E, class A>
struct IsDecodable<std::unordered_map<std::string, V, H, E, A>> : IsDecodable<V> {};

// Equal texts; keys are short, and a loop beats a call to memcmp there.
inline bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() > 16) return a == b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// The root's name in the path of a mismatch: a described record's name (an
// optional is named as its value), else empty.
template <class T>
constexpr std::string_view RootName() {
  if constexpr (Optional<T>) {
    return RootName<typename T::value_type>();
  } else if constexpr (base::DescribedRecord<T>) {
    return kTypeName<T>;
  } else {
    return {};
  }
}

// One step of the path from the event's root to the value being decoded: a
// record's member, a list's or an array's element, a map's entry. Each
// record, list, array and map being decoded holds its step on the stack,
// linked to the step of the value around it, so keeping the path costs a
// store per member or element and nothing on the heap; only a mismatch
// spells it out.
struct PathStep {
  enum class Kind : std::uint8_t { kMember, kElement, kEntry };
  const PathStep* outer;
  Kind kind;
  std::string_view name;  // a member's declared name, or an entry's key as stored in the map
  std::size_t index = 0;  // an element's index
};

class Decoder {
 public:
  // `text` has been accepted by CheckJsonSyntax and outlives the decoder.
  // `root` names the root in the paths of mismatches (RootName).
  Decoder(std::string_view text, std::string_view root, const DecodeOptions& options = {})
      : text_(text), root_(root), reader_(text), options_(options) {}

  // Decodes the value at the cursor into `out`. A non-null result stops
  // decoding; recorded mismatches are kept for first_mismatch().
  template <class T>
  Error Decode(T& out);

  const Error& first_mismatch() const { return first_mismatch_; }

 private:
  template <class T>
  Error DecodeRecord(T& out);
  template <class T>
  Error DecodeList(T& out);
  template <class T>
  Error DecodeFixedArray(T& out);
  template <class T>
  Error DecodeMap(T& out);
  template <class T>
  Error DecodeOptional(std::optional<T>& out);

  // Makes `step` the innermost step of the path while it lives.
  class PathScope {
   public:
    PathScope(Decoder& decoder, PathStep& step) : decoder_(decoder), step_(step) { decoder.path_ = &step; }
    ~PathScope() { decoder_.path_ = step_.outer; }
    PathScope(const PathScope&) = delete;
    PathScope& operator=(const PathScope&) = delete;

   private:
    Decoder& decoder_;
    const PathStep& step_;
  };

  // Calls Decode on field `member` of `out`.
  template <class T, std::size_t... I>
  Error DecodeField(T& out, std::size_t member, std::index_sequence<I...>);

  // The value at the cursor does not fit a target named `type`. A number
  // stops decoding with its mismatch; any other kind is recorded (only the
  // first is kept) and skipped.
  Error Refuse(std::string_view type);
  // The number `literal` just read does not fit a target named `type`
  // (`integer`: an integer type): recorded.
  void RefuseNumber(std::string_view literal, std::string_view type, bool integer);
  // The mismatch of a `what` ("object", "number 1.5"...) at the current path.
  Error Mismatch(std::string_view what, std::string_view type, std::string_view reason) const;
  // Records "<what><key> in <record>" (of type `type`) for the record whose
  // path ends at `record`; strict decoding's and required members' refusals.
  void RefuseField(std::string_view type, std::string_view what, std::string_view key,
                   const PathStep* record);
  // The path from the root to the value whose innermost step is `step`:
  // "Order.items[2]", "value[2]", or the root's name ("value" if none).
  std::string PathText(const PathStep* step) const;

  // After an object's member or entry: true when another follows, whose ","
  // clears the member context.
  bool NextMember() {
    if (!reader_.NextMember()) return false;
    if (options_.member_context) context_key_ = {};
    return true;
  }

  // Enters a nesting level; false past kMaxDecodeDepth.
  bool Deeper() { return ++depth_ <= kMaxDecodeDepth; }
  void Shallower() { --depth_; }
  static Error NestingTooDeep();

  // The elements of the array at the cursor, counted up to
  // `limit` + 1, without moving the cursor.
  std::size_t CountElements(std::size_t limit) const;

  std::string_view text_;
  std::string_view root_;
  Reader reader_;
  DecodeOptions options_;
  const PathStep* path_ = nullptr;  // the innermost step; null at the root
  // With options_.member_context: the record and key of the member last
  // matched; the key is empty when no member context is set.
  std::string_view context_record_;
  std::string_view context_key_;
  Error first_mismatch_;
  int depth_ = 0;
  // Whether the last value decoded was refused at its own level (rather than
  // somewhere inside it): an empty optional then stays empty.
  bool refused_ = false;
};

template <class T>
Error Decoder::Decode(T& out) {
  [[maybe_unused]] const ValueKind kind = reader_.Peek();
  if constexpr (std::same_as<T, RawJson>) {
    const std::size_t start = reader_.position();
    reader_.SkipValue();
    if (!options_.check_only) out.text.assign(text_.substr(start, reader_.position() - start));
    return Error();
  } else if constexpr (Optional<T>) {
    return DecodeOptional(out);
  } else {
    if (kind == ValueKind::kNull) {
      reader_.ReadNull();
      return Error();
    }
    if constexpr (std::same_as<T, std::string>) {
      if (kind != ValueKind::kString) return Refuse(kTypeName<T>);
      if (options_.check_only) {
        reader_.SkipValue();
      } else {
        reader_.ReadString(out);
      }
    } else if constexpr (std::same_as<T, bool>) {
      if (kind != ValueKind::kBool) return Refuse(kTypeName<T>);
      out = reader_.ReadBool();
    } else if constexpr (Integer<T>) {
      if (kind != ValueKind::kNumber) return Refuse(kTypeName<T>);
      const std::string_view literal = reader_.ReadNumber();
      if (!ParseInteger(literal, out)) RefuseNumber(literal, kTypeName<T>, true);
    } else if constexpr (Floating<T>) {
      if (kind != ValueKind::kNumber) return Refuse(kTypeName<T>);
      const std::string_view literal = reader_.ReadNumber();
      if (!ParseFloat(literal, out)) RefuseNumber(literal, kTypeName<T>, false);
    } else if constexpr (Vector<T>) {
      if (kind != ValueKind::kArray) return Refuse(kTypeName<T>);
      return DecodeList(out);
    } else if constexpr (StdArray<T>) {
      if (kind != ValueKind::kArray) return Refuse(kTypeName<T>);
      return DecodeFixedArray(out);
    } else if constexpr (TextMap<T>) {
      if (kind != ValueKind::kObject) return Refuse(kTypeName<T>);
      return DecodeMap(out);
    } else if constexpr (base::DescribedRecord<T>) {
      if (kind != ValueKind::kObject) return Refuse(kTypeName<T>);
      return DecodeRecord(out);
    } else {
      static_assert(IsDecodable<T>::value, "json::DecodeJson: not a type the JSON decoder knows");
    }
    return Error();
  }
}

template <class T>
Error Decoder::DecodeOptional(std::optional<T>& out) {
  if (reader_.Peek() == ValueKind::kNull) {
    reader_.ReadNull();
    out.reset();
    return Error();
  }
  if (out) return Decode(*out);
  out.emplace();
  refused_ = false;
  Error stop = Decode(*out);
  if (refused_) out.reset();
  return stop;
}

template <class T>
Error Decoder::DecodeRecord(T& out) {
  using Keys = RecordKeys<T>;
  constexpr std::size_t kCount = Keys::kNames.size();
  constexpr bool kStrict = Keys::kRules.strict;
  // Which members were given, kept only when something depends on it.
  constexpr bool kTracked = kStrict || Keys::kAnyRequired;
  [[maybe_unused]] std::array<bool, kTracked ? kCount : 0> given{};
  if (!Deeper()) return NestingTooDeep();
  if (reader_.EnterObject()) {
    PathStep step{path_, PathStep::Kind::kMember, {}};
    const PathScope scope(*this, step);
    // Keys usually come in declaration order: the one after the last match
    // is tried first, which gives MatchKey's answer since the names differ.
    std::size_t expected = 0;
    do {
      const std::string_view key = reader_.ReadKey();
      std::size_t member = kCount;
      if (expected < kCount && SameKey(key, Keys::kNames[expected])) {
        member = expected;
      } else if constexpr (kStrict) {
        member = MatchKeyExactly(key, Keys::kNames);
      } else {
        member = MatchKey(key, Keys::kNames);
      }
      if (member < kCount) {
        if constexpr (kTracked) {
          if (kStrict && given[member]) {
            RefuseField(kDuplicateFieldErrorType, "duplicate field ", Keys::kNames[member], step.outer);
            reader_.SkipValue();
            continue;
          }
          given[member] = true;
        }
        step.name = Keys::kNames[member];
        if (options_.member_context) {
          context_record_ = kTypeName<T>;
          context_key_ = Keys::kNames[member];
        }
        if (Error stop = DecodeField(out, member, std::make_index_sequence<kCount>())) return stop;
        expected = member + 1;
      } else {
        if constexpr (kStrict) RefuseField(kUnknownFieldErrorType, "unknown field ", key, step.outer);
        reader_.SkipValue();
      }
    } while (NextMember());
  }
  if constexpr (Keys::kAnyRequired) {
    for (std::size_t member = 0; member < kCount; ++member) {
      if (Keys::kRequired[member] && !given[member]) {
        RefuseField(kMissingFieldErrorType, "missing field ", Keys::kNames[member], path_);
        break;
      }
    }
  }
  Shallower();
  refused_ = false;
  return Error();
}

template <class T, std::size_t... I>
Error Decoder::DecodeField(T& out, std::size_t member, std::index_sequence<I...>) {
  constexpr auto& fields = base::RecordDescription<T>::kFields;
  static_assert(
      (IsDecodable<
           typename std::tuple_element_t<I, std::remove_cvref_t<decltype(fields)>>::MemberType>::value &&
       ...),
      "json::DecodeJson: every field of a described record must be decodable");
  Error stop;
  (void)((member == I && (stop = Decode(out.*(std::get<I>(fields).member)), true)) || ...);
  return stop;
}

template <class T>
Error Decoder::DecodeList(T& out) {
  using Element = typename T::value_type;
  if (!Deeper()) return NestingTooDeep();
  out.clear();
  if (reader_.EnterArray()) {
    PathStep step{path_, PathStep::Kind::kElement, {}};
    const PathScope scope(*this, step);
    do {
      if (options_.check_only) {
        Element element{};
        if (Error stop = Decode(element)) return stop;
      } else if constexpr (std::same_as<Element, bool>) {  // std::vector<bool> has no bool& to decode into
        bool element = false;
        if (Error stop = Decode(element)) return stop;
        out.push_back(element);
      } else {
        if (Error stop = Decode(out.emplace_back())) return stop;
      }
      ++step.index;
    } while (reader_.NextElement());
  }
  Shallower();
  refused_ = false;
  return Error();
}

template <class T>
Error Decoder::DecodeFixedArray(T& out) {
  constexpr std::size_t kLength = std::tuple_size_v<T>;
  if (CountElements(kLength) != kLength) return Refuse(kTypeName<T>);
  if (!Deeper()) return NestingTooDeep();
  if (reader_.EnterArray()) {
    PathStep step{path_, PathStep::Kind::kElement, {}};
    const PathScope scope(*this, step);
    do {
      if (Error stop = Decode(out[step.index])) return stop;
      ++step.index;
    } while (reader_.NextElement());
  }
  Shallower();
  refused_ = false;
  return Error();
}

template <class T>
Error Decoder::DecodeMap(T& out) {
  using Value = typename T::mapped_type;
  if (!Deeper()) return NestingTooDeep();
  if (reader_.EnterObject()) {
    PathStep step{path_, PathStep::Kind::kEntry, {}};
    const PathScope scope(*this, step);
    do {
      if (options_.check_only) {
        // The key is kept only for a path a mismatch may name.
        std::string key;
        if (options_.member_context) {
          (void)reader_.ReadKey();
        } else {
          key = reader_.ReadKey();
          step.name = key;
        }
        Value value{};
        if (Error stop = Decode(value)) return stop;
        continue;
      }
      auto [entry, inserted] = out.try_emplace(std::string(reader_.ReadKey()));
      if (!inserted) entry->second = Value();
      step.name = entry->first;
      if (Error stop = Decode(entry->second)) return stop;
    } while (NextMember());
  }
  Shallower();
  refused_ = false;
  return Error();
}

}  // namespace fnrt::json::internal
