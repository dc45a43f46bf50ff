#include "json/reader.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "json/case_fold.h"
#include "json/utf8.h"

namespace json {

namespace {

using TextMap = std::map<std::string, std::string>;

// Names used in type-mismatch messages.
constexpr std::string_view kContextRecordName = "ClientContextInfo";
constexpr std::string_view kApplicationRecordName = "ClientApplication";
constexpr std::string_view kMapTypeName = "map[string]string";
constexpr std::string_view kTextTypeName = "string";

// JSON keys of the records' members, in declaration order.
constexpr std::array<std::string_view, 3> kContextKeys = {"Client", "env", "custom"};
constexpr std::array<std::string_view, 4> kApplicationKeys = {"installation_id", "app_title",
                                                              "app_version_code", "app_package_name"};

// The index of the member that `key` names, or keys.size() for none: an
// exact match first, else the first key equal under simple case folding.
template <std::size_t N>
std::size_t MatchKey(std::string_view key, const std::array<std::string_view, N>& keys) {
  for (std::size_t i = 0; i < N; ++i) {
    if (key == keys[i]) return i;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (EqualFoldToAscii(key, keys[i])) return i;
  }
  return N;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a text already accepted by CheckJsonSyntax into invocation::ClientContextInfo.
// Every read is still bounded by the text's end, so a text that was not
// checked cannot make it read out of bounds; it would only decode garbage.
class ClientContextDecoder {
 public:
  explicit ClientContextDecoder(std::string_view json) : json_(json) {}

  Error Decode(invocation::ClientContextInfo& out) {
    if (Error stop = DecodeContext(out)) return stop;
    return first_mismatch_;
  }

 private:
  // Each Decode* function reads one value into its target. A non-null
  // result stops decoding at once; recorded mismatches go to first_mismatch_.

  Error DecodeContext(invocation::ClientContextInfo& out) {
    switch (SkipSpaceAndPeek()) {
      case '{':
        return DecodeRecordObject(kContextRecordName, kContextKeys, [&](std::size_t member) -> Error {
          switch (member) {
            case 0:
              return DecodeApplication(out.client);
            case 1:
              return DecodeMap(out.env);
            default:
              return DecodeMap(out.custom);
          }
        });
      case 'n':
        SkipValue();
        return Error();
      default:
        return Mismatch(kContextRecordName);
    }
  }

  Error DecodeApplication(invocation::ClientApplication& out) {
    switch (SkipSpaceAndPeek()) {
      case '{':
        return DecodeRecordObject(kApplicationRecordName, kApplicationKeys, [&](std::size_t member) -> Error {
          switch (member) {
            case 0:
              return DecodeText(out.installation_id);
            case 1:
              return DecodeText(out.app_title);
            case 2:
              return DecodeText(out.app_version_code);
            default:
              return DecodeText(out.app_package_name);
          }
        });
      case 'n':
        SkipValue();
        return Error();
      default:
        return Mismatch(kApplicationRecordName);
    }
  }

  Error DecodeMap(std::optional<TextMap>& out) {
    switch (SkipSpaceAndPeek()) {
      case '{':
        break;
      case 'n':
        SkipValue();
        out.reset();
        return Error();
      default:
        return Mismatch(kMapTypeName);
    }
    if (!out) out.emplace();
    ++pos_;  // '{'
    if (SkipSpaceAndPeek() == '}') {
      ++pos_;
      return Error();
    }
    for (;;) {
      std::string key;
      SkipSpaceAndPeek();
      ReadString(key);
      SkipSpaceAndPeek();
      ++pos_;  // ':'
      std::string value;
      if (Error stop = DecodeText(value)) return stop;
      out->insert_or_assign(std::move(key), std::move(value));
      if (!NextMember()) return Error();
    }
  }

  // A text member or a map entry's value; null leaves `out` unchanged.
  Error DecodeText(std::string& out) {
    switch (SkipSpaceAndPeek()) {
      case '"':
        out.clear();
        ReadString(out);
        return Error();
      case 'n':
        SkipValue();
        return Error();
      default:
        return Mismatch(kTextTypeName);
    }
  }

  // Reads an object member by member into a record; `decode_member(i)`
  // decodes the value of member i.
  template <std::size_t N, typename DecodeMember>
  Error DecodeRecordObject(std::string_view record, const std::array<std::string_view, N>& keys,
                           DecodeMember decode_member) {
    ++pos_;  // '{'
    if (SkipSpaceAndPeek() == '}') {
      ++pos_;
      return Error();
    }
    for (;;) {
      SkipSpaceAndPeek();
      key_.clear();
      ReadString(key_);
      SkipSpaceAndPeek();
      ++pos_;  // ':'
      const std::size_t member = MatchKey(key_, keys);
      if (member < N) {
        context_record_ = record;
        context_key_ = keys[member];
        if (Error stop = decode_member(member)) return stop;
      } else {
        SkipValue();
      }
      if (!NextMember()) return Error();
    }
  }

  // After an object member: consumes "," (clearing the member context) and
  // returns true, or consumes "}" and returns false.
  bool NextMember() {
    const char c = SkipSpaceAndPeek();
    ++pos_;
    if (c != ',') return false;
    context_record_ = {};
    context_key_ = {};
    return true;
  }

  // The value at pos_ does not fit a target of type `target`. A number stops
  // decoding with its error; any other kind is recorded (the first one only)
  // and skipped.
  Error Mismatch(std::string_view target) {
    const char c = SkipSpaceAndPeek();
    const char* kind = c == '{'               ? "object"
                       : c == '['             ? "array"
                       : c == '"'             ? "string"
                       : c == 't' || c == 'f' ? "bool"
                                              : "number";
    std::string message = "json: cannot unmarshal ";
    message += kind;
    if (!context_key_.empty()) {
      message += " into field ";
      message += context_record_;
      message += '.';
      message += context_key_;
    } else {
      message += " into value";
    }
    message += " of type ";
    message += target;
    Error mismatch(std::move(message), std::string(kUnmarshalTypeErrorType));
    if (std::string_view("{[\"tf").find(c) == std::string_view::npos) return mismatch;
    if (first_mismatch_.ok()) first_mismatch_ = std::move(mismatch);
    SkipValue();
    return Error();
  }

  char SkipSpaceAndPeek() {
    while (pos_ < json_.size() && IsSpace(json_[pos_])) ++pos_;
    return pos_ < json_.size() ? json_[pos_] : '\0';
  }

  // Skips one value, however deeply nested, without recursion: brackets are
  // counted and strings stepped over.
  void SkipValue() {
    const char first = SkipSpaceAndPeek();
    if (first == '"') {
      SkipString();
      return;
    }
    if (first != '{' && first != '[') {
      // A number or a literal: up to the first byte that cannot continue it.
      while (pos_ < json_.size()) {
        const char c = json_[pos_];
        const bool continues =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' || c == 'E';
        if (!continues) break;
        ++pos_;
      }
      return;
    }
    std::size_t depth = 0;
    while (pos_ < json_.size()) {
      const char c = json_[pos_];
      if (c == '"') {
        SkipString();
        continue;
      }
      ++pos_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return;
      }
    }
  }

  void SkipString() {
    ++pos_;  // opening quote
    while (pos_ < json_.size()) {
      const char c = json_[pos_++];
      if (c == '\\') {
        ++pos_;
      } else if (c == '"') {
        return;
      }
    }
  }

  // Reads four hex digits at json_[at]; -1 if they are not there.
  long ReadHex4(std::size_t at) const {
    if (at + 4 > json_.size()) return -1;
    long value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int digit = HexValue(json_[at + i]);
      if (digit < 0) return -1;
      value = value * 16 + digit;
    }
    return value;
  }

  // Reads the string at pos_ and appends its decoded text to `out`.
  void ReadString(std::string& out) {
    ++pos_;  // opening quote
    while (pos_ < json_.size()) {
      // Copy the run of bytes that need no decoding.
      std::size_t run = pos_;
      while (run < json_.size() && json_[run] != '"' && json_[run] != '\\' &&
             static_cast<std::uint8_t>(json_[run]) < 0x80) {
        ++run;
      }
      out.append(json_.substr(pos_, run - pos_));
      pos_ = run;
      if (pos_ == json_.size()) return;

      const char c = json_[pos_];
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c != '\\') {
        const Utf8Char u = DecodeUtf8(json_, pos_);
        if (u.length == 0) {
          AppendUtf8(kReplacementChar, out);
          ++pos_;
        } else {
          out.append(json_.substr(pos_, u.length));
          pos_ += u.length;
        }
        continue;
      }
      if (pos_ + 1 >= json_.size()) {
        pos_ = json_.size();
        return;
      }
      const char escape = json_[pos_ + 1];
      pos_ += 2;
      switch (escape) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
          ReadUnicodeEscape(out);
          break;
        default:  // '"', '\\', '/'
          out += escape;
      }
    }
  }

  // After "\u": four hex digits, joined with a following "\uXXXX" when they
  // form a surrogate pair. A surrogate that is not part of a pair becomes
  // U+FFFD, and the escape after it is read afresh.
  void ReadUnicodeEscape(std::string& out) {
    const long unit = ReadHex4(pos_);
    if (unit < 0) {
      AppendUtf8(kReplacementChar, out);
      return;
    }
    pos_ += 4;
    if (unit >= 0xD800 && unit < 0xDC00 && pos_ + 1 < json_.size() && json_[pos_] == '\\' &&
        json_[pos_ + 1] == 'u') {
      const long low = ReadHex4(pos_ + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        pos_ += 6;
        AppendUtf8(static_cast<char32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)), out);
        return;
      }
    }
    AppendUtf8(static_cast<char32_t>(unit), out);  // a lone surrogate is written as U+FFFD
  }

  std::string_view json_;
  std::size_t pos_ = 0;
  std::string key_;  // the key being matched, reused across members
  std::string_view context_record_;
  std::string_view context_key_;  // empty when no member context is set
  Error first_mismatch_;
};

}  // namespace

Error ReadClientContext(std::string_view json, invocation::ClientContextInfo& out) {
  if (Error syntax = CheckJsonSyntax(json)) return syntax;
  return ClientContextDecoder(json).Decode(out);
}

}  // namespace json
