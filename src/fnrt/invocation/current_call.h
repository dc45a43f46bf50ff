#pragma once

// Which invocation the calling thread is serving, so that code deep inside a
// handler (the handler log, say) can name it without being handed the
// context. The invocation service marks the thread for the span of each
// call; threads a handler starts are serving no call. The mark also holds
// the log fields the handler set for the rest of its call.

#include <optional>
#include <string_view>
#include <vector>

#include "fnrt/invocation/log_fields.h"

namespace fnrt::invocation {

class CurrentCallScope;

namespace current_call_internal {

// Null outside a call: points at the innermost scope. Constant initialised,
// so reaching it costs no initialisation check.
inline thread_local CurrentCallScope* call = nullptr;

}  // namespace current_call_internal

// Marks the calling thread as serving the call with `request_id` for the
// scope's life. Scopes nest: the previous mark is restored at the end, and
// with it the previous call's log fields.
class CurrentCallScope {
 public:
  // `request_id` must stay valid for the scope's life.
  explicit CurrentCallScope(std::string_view request_id)
      : previous_(current_call_internal::call), request_id_(request_id) {
    current_call_internal::call = this;
  }
  ~CurrentCallScope() { current_call_internal::call = previous_; }
  CurrentCallScope(const CurrentCallScope&) = delete;
  CurrentCallScope& operator=(const CurrentCallScope&) = delete;

  std::string_view request_id() const { return request_id_; }
  // The fields every log line of this call carries; dropped with the scope.
  std::vector<KeptLogField>& log_fields() { return log_fields_; }

 private:
  CurrentCallScope* previous_;
  std::string_view request_id_;
  std::vector<KeptLogField> log_fields_;
};

// The request id of the call the calling thread is serving; nothing outside a
// call.
inline std::optional<std::string_view> CurrentRequestId() {
  if (current_call_internal::call == nullptr) return std::nullopt;
  return current_call_internal::call->request_id();
}

// The log fields of the call the calling thread is serving; null outside a
// call.
inline std::vector<KeptLogField>* CurrentCallLogFields() {
  if (current_call_internal::call == nullptr) return nullptr;
  return &current_call_internal::call->log_fields();
}

}  // namespace fnrt::invocation
