#include "fnrt/json/syntax.h"

#include <cstdint>
#include <string>
#include <vector>

#include "fnrt/json/internal/byte_scan.h"
#include "fnrt/json/internal/fast_syntax.h"
#include "fnrt/json/utf8.h"

namespace fnrt::json {

namespace {

// Where the checker stands between two bytes.
enum class State : std::uint8_t {
  kBeginValue,       // a value must begin
  kBeginValueOrEnd,  // after "[": a value or "]"
  kBeginKey,         // after a comma in an object: a key string
  kBeginKeyOrEnd,    // after "{": a key string or "}"
  kEndValue,         // a value is complete; what follows depends on the open level
  kEndTop,           // the top-level value is complete
  kString,           // inside a string
  kStringEscape,     // after a backslash
  kStringHex1,       // among the four hex digits of \u
  kStringHex2,
  kStringHex3,
  kStringHex4,
  kNegative,      // after a leading "-"
  kZero,          // after a leading "0"
  kDigits,        // in the integer part after 1..9
  kPoint,         // after the decimal point
  kFraction,      // in the fraction digits
  kExponentMark,  // after "e" or "E"
  kExponentSign,  // after the exponent's sign
  kExponent,      // in the exponent digits
  kLiteral,       // inside true, false or null
};

bool IsSpace(std::uint8_t b) { return b == ' ' || b == '\t' || b == '\r' || b == '\n'; }
bool IsDigit(std::uint8_t b) { return b >= '0' && b <= '9'; }
bool IsHexDigit(std::uint8_t b) { return IsDigit(b) || (b >= 'a' && b <= 'f') || (b >= 'A' && b <= 'F'); }

// The offending byte as it appears in a message, taken as the code point of
// its value and written between apostrophes.
std::string QuoteByte(std::uint8_t b) {
  constexpr char kHex[] = "0123456789abcdef";
  if (b == '\'') return "'\\''";
  if (b == '"') return "'\"'";
  if (b == '\\') return "'\\\\'";
  if (b >= 0x20 && b < 0x7F) return std::string{'\'', static_cast<char>(b), '\''};
  if (b >= 0xA1 && b != 0xAD) {
    std::string quoted = "'";
    AppendUtf8(b, quoted);
    quoted += '\'';
    return quoted;
  }
  switch (b) {
    case 0x07:
      return "'\\a'";
    case 0x08:
      return "'\\b'";
    case 0x0C:
      return "'\\f'";
    case 0x0A:
      return "'\\n'";
    case 0x0D:
      return "'\\r'";
    case 0x09:
      return "'\\t'";
    case 0x0B:
      return "'\\v'";
    default:
      break;
  }
  if (b < 0x20) return std::string{'\'', '\\', 'x', kHex[b >> 4], kHex[b & 0xF], '\''};
  // 0x7F, 0x80..0xA0 and 0xAD: not printable.
  return std::string{'\'', '\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF], '\''};
}

Error SyntaxError(std::string message) { return Error(std::move(message), std::string(kSyntaxErrorType)); }

Error InvalidCharacter(std::uint8_t b, std::string_view context) {
  std::string message = "invalid character ";
  message += QuoteByte(b);
  message += ' ';
  message += context;
  return SyntaxError(std::move(message));
}

// The literals' letters after their first one, and the messages for a wrong
// byte at each place.
struct Literal {
  std::string_view rest;
  const char* contexts[4];
};
constexpr Literal kTrue{"rue",
                        {"in literal true (expecting 'r')", "in literal true (expecting 'u')",
                         "in literal true (expecting 'e')", nullptr}};
constexpr Literal kFalse{"alse",
                         {"in literal false (expecting 'a')", "in literal false (expecting 'l')",
                          "in literal false (expecting 's')", "in literal false (expecting 'e')"}};
constexpr Literal kNull{"ull",
                        {"in literal null (expecting 'u')", "in literal null (expecting 'l')",
                         "in literal null (expecting 'l')", nullptr}};

class SyntaxChecker {
 public:
  // Takes one byte; returns a null Error or the syntax error it causes.
  Error Step(std::uint8_t b) {
    for (;;) {
      switch (state_) {
        case State::kBeginValueOrEnd:
          if (IsSpace(b)) return Error();
          if (b == ']') return CloseLevel();
          [[fallthrough]];
        case State::kBeginValue:
          return BeginValue(b);

        case State::kBeginKeyOrEnd:
          if (IsSpace(b)) return Error();
          if (b == '}') return CloseLevel();
          [[fallthrough]];
        case State::kBeginKey:
          if (IsSpace(b)) return Error();
          if (b == '"') return Enter(State::kString);
          return InvalidCharacter(b, "looking for beginning of object key string");

        case State::kEndValue:
          return EndValue(b);
        case State::kEndTop:
          if (IsSpace(b)) return Error();
          return InvalidCharacter(b, "after top-level value");

        case State::kString:
          if (b == '"') return Enter(State::kEndValue);
          if (b == '\\') return Enter(State::kStringEscape);
          if (b < 0x20) return InvalidCharacter(b, "in string literal");
          return Error();
        case State::kStringEscape:
          if (b == 'u') return Enter(State::kStringHex1);
          if (b == '"' || b == '\\' || b == '/' || b == 'b' || b == 'f' || b == 'n' || b == 'r' || b == 't') {
            return Enter(State::kString);
          }
          return InvalidCharacter(b, "in string escape code");
        case State::kStringHex1:
        case State::kStringHex2:
        case State::kStringHex3:
        case State::kStringHex4:
          if (!IsHexDigit(b)) return InvalidCharacter(b, "in \\u hexadecimal character escape");
          return Enter(state_ == State::kStringHex4 ? State::kString
                                                    : static_cast<State>(static_cast<int>(state_) + 1));

        case State::kNegative:
          if (b == '0') return Enter(State::kZero);
          if (IsDigit(b)) return Enter(State::kDigits);
          return InvalidCharacter(b, "in numeric literal");
        case State::kDigits:
          if (IsDigit(b)) return Error();
          [[fallthrough]];
        case State::kZero:
          if (b == '.') return Enter(State::kPoint);
          if (b == 'e' || b == 'E') return Enter(State::kExponentMark);
          state_ = State::kEndValue;  // the number ends; the byte is judged afresh
          continue;
        case State::kPoint:
          if (IsDigit(b)) return Enter(State::kFraction);
          return InvalidCharacter(b, "after decimal point in numeric literal");
        case State::kFraction:
          if (IsDigit(b)) return Error();
          if (b == 'e' || b == 'E') return Enter(State::kExponentMark);
          state_ = State::kEndValue;
          continue;
        case State::kExponentMark:
          if (b == '+' || b == '-') return Enter(State::kExponentSign);
          [[fallthrough]];
        case State::kExponentSign:
          if (IsDigit(b)) return Enter(State::kExponent);
          return InvalidCharacter(b, "in exponent of numeric literal");
        case State::kExponent:
          if (IsDigit(b)) return Error();
          state_ = State::kEndValue;
          continue;

        case State::kLiteral:
          if (b != literal_->rest[literal_pos_]) return InvalidCharacter(b, literal_->contexts[literal_pos_]);
          if (++literal_pos_ == literal_->rest.size()) state_ = State::kEndValue;
          return Error();
      }
    }
  }

  // The bytes that leave the state as it is, whatever the state: plain bytes
  // inside a string, digits inside a number's digit runs, whitespace where
  // whitespace changes nothing. Returns the position of the first byte of
  // text[pos..] that Step must see; most bytes of a text are skipped here.
  std::size_t SkipQuietBytes(std::string_view text, std::size_t pos) const {
    switch (state_) {
      case State::kString:
        return internal::SkipUncheckedStringBytes(text, pos);
      case State::kDigits:
      case State::kFraction:
      case State::kExponent:
        while (pos < text.size() && IsDigit(static_cast<std::uint8_t>(text[pos]))) ++pos;
        return pos;
      case State::kEndValue:
        if (levels_.empty()) return pos;  // the first space moves to kEndTop
        [[fallthrough]];
      case State::kBeginValue:
      case State::kBeginValueOrEnd:
      case State::kBeginKey:
      case State::kBeginKeyOrEnd:
      case State::kEndTop:
        while (pos < text.size() && IsSpace(static_cast<std::uint8_t>(text[pos]))) ++pos;
        return pos;
      default:
        return pos;
    }
  }

  // True once the top-level value is complete.
  bool done() const { return state_ == State::kEndTop || (state_ == State::kEndValue && levels_.empty()); }

 private:
  Error Enter(State next) {
    state_ = next;
    return Error();
  }

  Error BeginValue(std::uint8_t b) {
    if (IsSpace(b)) return Error();
    switch (b) {
      case '{':
        levels_.push_back(kObject);
        in_key_ = true;
        return Enter(State::kBeginKeyOrEnd);
      case '[':
        levels_.push_back(kArray);
        in_key_ = false;
        return Enter(State::kBeginValueOrEnd);
      case '"':
        return Enter(State::kString);
      case '-':
        return Enter(State::kNegative);
      case '0':
        return Enter(State::kZero);
      case 't':
        return StartLiteral(kTrue);
      case 'f':
        return StartLiteral(kFalse);
      case 'n':
        return StartLiteral(kNull);
      default:
        if (IsDigit(b)) return Enter(State::kDigits);
        return InvalidCharacter(b, "looking for beginning of value");
    }
  }

  Error StartLiteral(const Literal& literal) {
    literal_ = &literal;
    literal_pos_ = 0;
    return Enter(State::kLiteral);
  }

  // A value (or an object key) has just been completed.
  Error EndValue(std::uint8_t b) {
    if (levels_.empty()) {
      state_ = State::kEndTop;
      if (IsSpace(b)) return Error();
      return InvalidCharacter(b, "after top-level value");
    }
    if (IsSpace(b)) return Error();
    if (levels_.back() == kArray) {
      if (b == ',') return Enter(State::kBeginValue);
      if (b == ']') return CloseLevel();
      return InvalidCharacter(b, "after array element");
    }
    if (in_key_) {
      if (b != ':') return InvalidCharacter(b, "after object key");
      in_key_ = false;
      return Enter(State::kBeginValue);
    }
    if (b == ',') {
      in_key_ = true;
      return Enter(State::kBeginKey);
    }
    if (b == '}') return CloseLevel();
    return InvalidCharacter(b, "after object key:value pair");
  }

  // Closes the innermost level; the enclosing one (if any) now holds a
  // complete value, so an enclosing object is past its key.
  Error CloseLevel() {
    levels_.pop_back();
    in_key_ = false;
    return Enter(State::kEndValue);
  }

  static constexpr bool kObject = true;
  static constexpr bool kArray = false;

  State state_ = State::kBeginValue;
  std::vector<bool> levels_;  // one bit per open object or array, innermost last
  bool in_key_ = false;       // the innermost open object waits for a key or its ":"
  const Literal* literal_ = nullptr;
  std::size_t literal_pos_ = 0;
};

// The byte-by-byte check; `stopped_at`, when not null, is set to the offset
// of the byte that ended the text (its length when the text ran out).
Error CheckByteByByte(std::string_view text, std::size_t* stopped_at) {
  SyntaxChecker checker;
  // The end of the text is judged as if one space followed it. Step has this
  // one call site, so the compiler folds the state machine into the loop.
  for (std::size_t pos = checker.SkipQuietBytes(text, 0); pos <= text.size();
       pos = checker.SkipQuietBytes(text, pos + 1)) {
    const std::uint8_t b = pos < text.size() ? static_cast<std::uint8_t>(text[pos]) : ' ';
    if (Error error = checker.Step(b)) {
      if (stopped_at != nullptr) *stopped_at = pos;
      return error;
    }
  }
  if (!checker.done()) {
    if (stopped_at != nullptr) *stopped_at = text.size();
    return SyntaxError("unexpected end of JSON input");
  }
  return Error();
}

}  // namespace

Error CheckJsonSyntax(std::string_view text) {
  // Most texts are well-formed: a quick pass proves it, and only a text it
  // cannot vouch for is walked byte by byte for the exact error.
  if (internal::IsWellFormedQuick(text)) return Error();
  return internal::CheckJsonSyntaxByteByByte(text);
}

Error CheckJsonSyntaxAtByte(std::string_view text) {
  if (internal::IsWellFormedQuick(text)) return Error();
  std::size_t stopped_at = 0;
  Error error = CheckByteByByte(text, &stopped_at);
  if (error.ok()) return error;
  // Lines end at newlines; a column counts the characters before the byte on
  // its line (the bytes that begin a UTF-8 sequence), from 1.
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < stopped_at; ++i) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    if (b == '\n') {
      ++line;
      column = 1;
    } else if ((b & 0xC0) != 0x80) {
      ++column;
    }
  }
  return SyntaxError(error.message() + " at line " + std::to_string(line) + ", column " +
                     std::to_string(column) + " (byte " + std::to_string(stopped_at) + ")");
}

namespace internal {

Error CheckJsonSyntaxByteByByte(std::string_view text) { return CheckByteByByte(text, nullptr); }

}  // namespace internal

}  // namespace fnrt::json
