#pragma once

// The handler as the invocation service calls it: built once at start from a
// handler of any accepted shape (handler_shape.h), then called per invocation
// with the context and the payload, giving the reply payload or an error.

#include <memory>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "fnrt/base/error.h"
#include "fnrt/invocation/handler_shape.h"
#include "fnrt/invocation/invocation_context.h"
#include "fnrt/json/writer.h"
#include "fnrt/invocation/messages.h"

namespace invocation {

using base::Error;

class HandlerWrapper {
 public:
  // Wraps `handler`, which must be of an accepted shape; any other shape is
  // refused at compile time with a message saying what is accepted. The
  // handler is kept as it is and called from many invocations at once.
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, HandlerWrapper>) explicit HandlerWrapper(F&& handler);

  // Calls the handler with whatever of `context` and `payload` it takes and
  // replaces `out` with the reply payload: the JSON text of its value (JSON
  // null for a handler that returns only an error, or a null const char*).
  // When the handler returns a non-null error, or the JSON writer fails, `out`
  // is left empty and that error is returned. A fault in the handler unwinds
  // through this call.
  Error operator()(const InvocationContext& context, const messages::Bytes& payload,
                   messages::Bytes& out) const {
    out.clear();
    return call_(handler_.get(), context, payload, out);
  }

 private:
  using Call = Error (*)(const void* handler, const InvocationContext& context,
                         const messages::Bytes& payload, messages::Bytes& out);

  template <class D>
  static Error CallHandler(const void* handler, const InvocationContext& context,
                           const messages::Bytes& payload, messages::Bytes& out);

  std::shared_ptr<const void> handler_;
  Call call_ = nullptr;
};

namespace handler_shape {

template <class D, class... A>
decltype(auto) CallWith(const D& handler, std::tuple<A...>*, const InvocationContext& context,
                        const messages::Bytes& payload) {
  if constexpr (sizeof...(A) == 0) {
    return handler();
  } else if constexpr (sizeof...(A) == 2) {
    return handler(context, payload);
  } else if constexpr ((kIsContext<A> && ...)) {
    return handler(context);
  } else {
    return handler(payload);
  }
}

inline Error WriteNull(messages::Bytes& out) {
  constexpr std::string_view kNull = "null";
  out.insert(out.end(), kNull.begin(), kNull.end());
  return Error();
}

template <class V>
Error WriteValue(const V& value, messages::Bytes& out) {
  if constexpr (std::is_same_v<V, const char*>) {
    if (value == nullptr) return WriteNull(out);
  }
  Error error = json::AppendJsonString(std::string_view(value), out);
  if (error) out.clear();
  return error;
}

template <class>
inline constexpr bool kIsPairOrTuple = false;
template <class V>
inline constexpr bool kIsPairOrTuple<std::pair<V, Error>> = true;
template <class V>
inline constexpr bool kIsPairOrTuple<std::tuple<V, Error>> = true;

}  // namespace handler_shape

template <class F>
requires(!std::is_same_v<std::remove_cvref_t<F>, HandlerWrapper>)
    HandlerWrapper::HandlerWrapper(F&& handler) {
  using D = std::decay_t<F>;
  if constexpr (!handler_shape::kKnownSignature<F>) {
    static_assert(handler_shape::kKnownSignature<F>,
                  "a handler must be a function, a function pointer or an object with exactly one "
                  "non-template operator()");
  } else if constexpr (!handler_shape::kConstCallable<F>) {
    static_assert(handler_shape::kConstCallable<F>,
                  "a handler is called by many invocations at once, so its operator() must be const "
                  "(a lambda must not be mutable)");
  } else if constexpr (!handler_shape::kAcceptedParams<F>) {
    static_assert(handler_shape::kAcceptedParams<F>,
                  "a handler takes (), (const InvocationContext&), (payload) or "
                  "(const InvocationContext&, payload), the payload being std::span<const std::uint8_t> "
                  "or const messages::Bytes&");
  } else if constexpr (!handler_shape::kAcceptedResult<F>) {
    static_assert(handler_shape::kAcceptedResult<F>,
                  "a handler returns std::pair<V, base::Error>, std::tuple<V, base::Error>, "
                  "base::Error or V, the value V being std::string, std::string_view or const char*");
  } else {
    handler_ = std::make_shared<const D>(std::forward<F>(handler));
    call_ = &CallHandler<D>;
  }
}

template <class D>
Error HandlerWrapper::CallHandler(const void* handler, const InvocationContext& context,
                                  const messages::Bytes& payload, messages::Bytes& out) {
  using Params = typename handler_shape::SignatureOf<D>::Params;
  using Result = typename handler_shape::SignatureOf<D>::Result;
  const D& callable = *static_cast<const D*>(handler);
  if constexpr (std::is_same_v<Result, Error>) {
    Error error = handler_shape::CallWith(callable, static_cast<Params*>(nullptr), context, payload);
    if (error) return error;
    return handler_shape::WriteNull(out);
  } else if constexpr (handler_shape::kIsPairOrTuple<Result>) {
    Result result = handler_shape::CallWith(callable, static_cast<Params*>(nullptr), context, payload);
    if (std::get<1>(result)) return std::get<1>(std::move(result));
    return handler_shape::WriteValue(std::get<0>(result), out);
  } else {
    const Result value = handler_shape::CallWith(callable, static_cast<Params*>(nullptr), context, payload);
    return handler_shape::WriteValue(value, out);
  }
}

}  // namespace invocation
