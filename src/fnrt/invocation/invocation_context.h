#pragma once

// What a handler learns about the invocation it serves: the deadline, the
// request id, the invoked function ARN, the calling client's context and the
// trace id, plus the invocation's cancellation state and the process's
// environment settings. Built afresh for every Invoke and cancelled when that
// Invoke returns (at the latest when the context is destroyed).

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "fnrt/invocation/cancellation.h"
#include "fnrt/invocation/client_context.h"
#include "fnrt/invocation/deadline.h"
#include "fnrt/invocation/function_environment.h"

namespace fnrt::invocation {

using base::Error;

// The key under which the trace id is reachable through Value().
inline constexpr std::string_view kTraceIdKey = "x-amzn-trace-id";

class InvocationContext {
 public:
  explicit InvocationContext(Deadline deadline) : state_(deadline) {}
  // Once the context is gone, only its watchers and a thread still waiting
  // on it could learn that it ended: with neither, there is nothing to tell.
  ~InvocationContext() {
    if (watch_made_.load(std::memory_order_acquire) || state_.has_waiters()) Cancel();
  }
  InvocationContext(const InvocationContext&) = delete;
  InvocationContext& operator=(const InvocationContext&) = delete;

  Deadline deadline() const { return state_.deadline(); }

  // The time left until the deadline by the system clock, zero once it has
  // passed.
  std::chrono::nanoseconds time_remaining() const {
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    const Deadline deadline = state_.deadline();
    return deadline > now ? deadline - now : std::chrono::nanoseconds::zero();
  }

  // The texts are views of the request the context was built for and are valid
  // while that request lives, which is at least for the handler's call.
  std::string_view request_id() const { return request_id_; }
  std::string_view invoked_function_arn() const { return invoked_function_arn_; }
  std::string_view trace_id() const { return trace_id_; }

  // The caller's identity is not passed on to handlers: both are always empty.
  std::string_view identity_id() const { return {}; }
  std::string_view identity_pool_id() const { return {}; }

  // Decoded from the request's client context; all members empty or absent
  // when the request had none.
  const ClientContextInfo& client_context() const { return client_context_; }

  // The settings the environment gave the function at start; all empty until
  // the invocation service sets them.
  const FunctionEnvironment& environment() const { return *environment_; }

  // The value attached under `key`: the trace id under kTraceIdKey (present
  // even when empty); nothing under any other key.
  std::optional<std::string_view> Value(std::string_view key) const {
    if (key == kTraceIdKey) return trace_id_;
    return std::nullopt;
  }

  // The cancellation state: see CancellationState.
  bool Done() const { return state_.Done(); }
  Error Err() const { return state_.Err(); }
  void Wait() const { state_.Wait(); }
  bool WaitFor(std::chrono::nanoseconds timeout) const { return state_.WaitFor(timeout); }

  // A handle on the cancellation state that outlives the context. The shared
  // state is made on the first call, so contexts nobody watches cost no
  // allocation.
  CancellationWatch Watch() const;

  // Ends the cancellation state; called by the invocation service when Invoke
  // returns, and by the destructor. Idempotent.
  void Cancel();

  // Filled in by the invocation service before the handler runs.
  void SetRequestId(std::string_view id) { request_id_ = id; }
  void SetInvokedFunctionArn(std::string_view arn) { invoked_function_arn_ = arn; }
  void SetTraceId(std::string_view trace_id) { trace_id_ = trace_id; }
  ClientContextInfo& MutableClientContext() { return client_context_; }
  // `environment` must outlive the context.
  void SetEnvironment(const FunctionEnvironment& environment) { environment_ = &environment; }

 private:
  CancellationState state_;
  std::string_view request_id_;
  std::string_view invoked_function_arn_;
  std::string_view trace_id_;
  ClientContextInfo client_context_;
  const FunctionEnvironment* environment_ = &kNoEnvironmentSettings;

  mutable std::mutex watch_mu_;                         // guards watched_
  mutable std::shared_ptr<CancellationState> watched_;  // mirror of state_ for watchers
  mutable std::atomic<bool> watch_made_{false};         // watched_ set, read without the lock
};

}  // namespace fnrt::invocation
