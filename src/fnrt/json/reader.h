#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fnrt::json {

// The kind of a JSON value, as told by its first byte.
enum class ValueKind : std::uint8_t {
  kObject,
  kArray,
  kString,
  kNumber,
  kBool,
  kNull,
  kEnd,  // no value: only whitespace is left in the text
};

// A pull cursor over a JSON text that CheckJsonSyntax has accepted. The
// caller asks what comes next (Peek) and takes it with the call that fits:
// objects and arrays are entered and walked member by member, scalars are
// read or skipped. The cursor keeps no stack: the caller knows where it
// stands, so nesting costs the reader nothing however deep it goes.
//
// Walking an object:
//   if (reader.EnterObject()) {
//     do {
//       std::string_view key = reader.ReadKey();
//       ... read or skip the member's value ...
//     } while (reader.NextMember());
//   }
// and an array likewise with EnterArray and NextElement.
//
// The text is not owned and must outlive the reader. Each call must be made
// where the text has what it expects (Peek says so); on a checked text,
// following Peek is all it takes. Every read is still bounded by the end of
// the text, and every call except Peek takes at least one byte unless the text
// is used up, so a text that was not checked cannot make the reader read out
// of bounds or stand still: it only yields garbage.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips whitespace and tells the kind of the value that starts there. Any
  // byte that begins no other kind is taken as the start of a number.
  ValueKind Peek();

  // At an object: takes the "{". Returns true when a member follows, false for
  // an empty object, whose "}" is then taken too.
  bool EnterObject();

  // At a member of an object: takes its key and the ":" after it, and returns
  // the key unescaped as ReadString does. The view is valid until the next
  // call on this reader.
  std::string_view ReadKey();

  // After a member's value: takes the "," and returns true when another member
  // follows, or takes the "}" and returns false at the end of the object.
  bool NextMember();

  // At an array: takes the "[". Returns true when an element follows, false
  // for an empty array, whose "]" is then taken too.
  bool EnterArray();

  // After an element: takes the "," and returns true when another element
  // follows, or takes the "]" and returns false at the end of the array.
  bool NextElement();

  // At a string: takes it and replaces `out` with its text unescaped. A \u
  // escape of a surrogate that is not part of a pair becomes U+FFFD, and so
  // does every byte that does not begin a well-formed UTF-8 sequence (the next
  // byte is then looked at afresh), so the text of a checked string is always
  // valid UTF-8.
  void ReadString(std::string& out);

  // At a number: takes it and returns its literal text, as written.
  std::string_view ReadNumber();

  // At true or false: takes it and returns its value.
  bool ReadBool();

  // At null: takes it.
  void ReadNull();

  // Takes the value that starts here, however deeply nested, without looking
  // inside it: brackets are counted, strings stepped over, nothing unescaped.
  void SkipValue();

  // Bytes of the text taken so far.
  std::size_t position() const { return pos_; }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  // Skips whitespace; returns the byte at the cursor, or '\0' at the end.
  char SkipSpaceAndPeek();
  // Takes the byte at the cursor, if any; returns it, or '\0' at the end.
  char Take();
  // Decodes the rest of a string, up to and including its closing quote, and
  // appends the text to `out`.
  void AppendStringRest(std::string& out);
  void AppendUnicodeEscape(std::string& out);
  long ReadHex4(std::size_t at) const;
  void SkipString();
  // Takes the bytes that can continue a number or a literal.
  std::string_view TakeScalar();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string key_;  // an unescaped key that could not be a view of the text
};

// The steps taken once or twice per value are inline: a decoder calls them in
// its innermost loop.

inline ValueKind Reader::Peek() {
  switch (SkipSpaceAndPeek()) {
    case '{':
      return ValueKind::kObject;
    case '[':
      return ValueKind::kArray;
    case '"':
      return ValueKind::kString;
    case 't':
    case 'f':
      return ValueKind::kBool;
    case 'n':
      return ValueKind::kNull;
    default:
      return pos_ == text_.size() ? ValueKind::kEnd : ValueKind::kNumber;
  }
}

inline bool Reader::EnterObject() {
  SkipSpaceAndPeek();
  Take();  // '{'
  const char next = SkipSpaceAndPeek();
  if (next == '}') {
    Take();
    return false;
  }
  return pos_ < text_.size();
}

inline bool Reader::NextMember() {
  const char c = SkipSpaceAndPeek();
  Take();  // ',' or '}'
  return c == ',';
}

inline bool Reader::EnterArray() {
  SkipSpaceAndPeek();
  Take();  // '['
  const char next = SkipSpaceAndPeek();
  if (next == ']') {
    Take();
    return false;
  }
  return pos_ < text_.size();
}

inline bool Reader::NextElement() {
  const char c = SkipSpaceAndPeek();
  Take();  // ',' or ']'
  return c == ',';
}

inline char Reader::SkipSpaceAndPeek() {
  while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  return pos_ < text_.size() ? text_[pos_] : '\0';
}

inline char Reader::Take() {
  if (pos_ == text_.size()) return '\0';
  return text_[pos_++];
}

}  // namespace fnrt::json
