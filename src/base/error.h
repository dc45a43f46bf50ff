#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace base {

// An error value: null on success, otherwise a message text and the bare name
// of the error's type (the name reaches the peer in an error record's Type).
// Copying is cheap (a shared, immutable representation), and a null Error
// costs nothing, so success paths allocate nothing.
class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(std::string message, std::string type_name)
      : rep_(std::make_shared<const Rep>(Rep{std::move(message), std::move(type_name)})) {}

  // An error of the plain kind, with the generic type name "Error".
  static Error Text(std::string message) { return Error(std::move(message), "Error"); }

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true when failed

  // The message and the type name; empty for a null error.
  const std::string& message() const { return rep_ ? rep_->message : Empty(); }
  const std::string& type_name() const { return rep_ ? rep_->type_name : Empty(); }

  // Two errors are the same when they share one representation: fixed error
  // values such as the stream's end-of-stream marker are compared this way.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string message;
    std::string type_name;
  };
  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }
  std::shared_ptr<const Rep> rep_;
};

}  // namespace base
