#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace fnrt::base {

// What kind of failure an error is, for the code that must tell failures
// apart; the text and the type name are for people and for the peer.
enum class ErrorCode : std::uint8_t {
  kOk,                // no failure (a null Error)
  kFailed,            // a failure told only by its text
  kEndOfStream,       // a stream ended cleanly, at a message boundary
  kUnexpectedEnd,     // a stream ended inside a message or a count
  kFormat,            // bytes that break the value stream's format
  kSystem,            // a system call failed
  kCanceled,          // an invocation's context was cancelled
  kDeadlineExceeded,  // an invocation's deadline passed
  kNotArrived,        // a reader that must not wait met bytes that have not arrived yet
};

// An error value: null on success, otherwise a code, a message text and the
// bare name of the error's type (the name reaches the peer in an error
// record's Type). Copying is cheap (a shared, immutable representation), and
// a null Error costs nothing, so success paths allocate nothing.
class [[nodiscard]] Error {
 public:
  Error() = default;
  // A failure of the kind `code`.
  Error(ErrorCode code, std::string message, std::string type_name = "Error")
      : rep_(std::make_shared<const Rep>(Rep{code, std::move(message), std::move(type_name)})) {}
  // A failure told by its text and type name.
  Error(std::string message, std::string type_name)
      : Error(ErrorCode::kFailed, std::move(message), std::move(type_name)) {}

  // An error of the plain kind, with the generic type name "Error".
  static Error Text(std::string message) { return Error(std::move(message), "Error"); }

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true when failed

  ErrorCode code() const { return rep_ ? rep_->code : ErrorCode::kOk; }
  bool Is(ErrorCode code) const { return this->code() == code; }

  // The message and the type name; empty for a null error.
  const std::string& message() const { return rep_ ? rep_->message : Empty(); }
  const std::string& type_name() const { return rep_ ? rep_->type_name : Empty(); }

  // Equal errors have the same code, message and type name.
  friend bool operator==(const Error& a, const Error& b) {
    return a.code() == b.code() && a.message() == b.message() && a.type_name() == b.type_name();
  }

 private:
  struct Rep {
    ErrorCode code;
    std::string message;
    std::string type_name;
  };
  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }
  std::shared_ptr<const Rep> rep_;
};

// The end of a byte stream at a message boundary: text "EOF".
const Error& EndOfStream();
// The end of a byte stream inside a message or a count: text "unexpected EOF".
const Error& UnexpectedEndOfStream();

}  // namespace fnrt::base
