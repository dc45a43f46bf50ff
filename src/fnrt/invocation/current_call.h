#pragma once

// Which invocation the calling thread is serving, so that code deep inside a
// handler (the handler log, say) can name it without being handed the
// context. The invocation service marks the thread for the span of each
// call; threads a handler starts are serving no call.

#include <optional>
#include <string_view>

namespace fnrt::invocation {
namespace current_call_internal {

// Null outside a call: points at the innermost scope's request id. Constant
// initialised, so reaching it costs no initialisation check.
inline thread_local const std::string_view* request_id = nullptr;

}  // namespace current_call_internal

// Marks the calling thread as serving the call with `request_id` for the
// scope's life. Scopes nest: the previous mark is restored at the end.
class CurrentCallScope {
 public:
  // `request_id` must stay valid for the scope's life.
  explicit CurrentCallScope(std::string_view request_id)
      : previous_(current_call_internal::request_id), request_id_(request_id) {
    current_call_internal::request_id = &request_id_;
  }
  ~CurrentCallScope() { current_call_internal::request_id = previous_; }
  CurrentCallScope(const CurrentCallScope&) = delete;
  CurrentCallScope& operator=(const CurrentCallScope&) = delete;

 private:
  const std::string_view* previous_;
  std::string_view request_id_;
};

// The request id of the call the calling thread is serving; nothing outside a
// call.
inline std::optional<std::string_view> CurrentRequestId() {
  if (current_call_internal::request_id == nullptr) return std::nullopt;
  return *current_call_internal::request_id;
}

}  // namespace fnrt::invocation
