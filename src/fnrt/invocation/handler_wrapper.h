#pragma once

// The handler as the invocation service calls it: built once at start from a
// handler of any accepted shape (handler_shape.h), then called per invocation
// with the context and the payload, giving the reply payload or an error.

#include <memory>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "fnrt/base/error.h"
#include "fnrt/invocation/handler_shape.h"
#include "fnrt/invocation/invocation_context.h"
#include "fnrt/invocation/messages.h"
#include "fnrt/json/decode.h"
#include "fnrt/json/write.h"

namespace fnrt::invocation {

using base::Error;

class HandlerWrapper {
 public:
  // Wraps `handler`, which must be of an accepted shape; any other shape is
  // refused at compile time with a message saying what is accepted. The
  // handler is kept as it is and called from many invocations at once.
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, HandlerWrapper>) explicit HandlerWrapper(F&& handler);

  // Whether the handler is given the context; when it is not, nothing it
  // does depends on what the context holds.
  bool takes_context() const { return takes_context_; }

  // Calls the handler with whatever of `context` and `payload` it takes and
  // replaces `out` with the reply payload: the JSON text of its value (JSON
  // null for a handler that returns only an error, or a null const char*).
  // A typed event is decoded from `payload` first; when that fails, the
  // reader's error is returned and the handler is not called. When the
  // handler returns a non-null error, or the JSON writer fails, `out` is left
  // empty and that error is returned. A fault in the handler unwinds through
  // this call.
  // `payload` is read in place: the raw event views it (only a handler that
  // takes const messages::Bytes& gets a copy of it), and typed events are
  // decoded from it.
  Error operator()(const InvocationContext& context, std::span<const std::uint8_t> payload,
                   messages::Bytes& out) const {
    out.clear();
    return call_(handler_.get(), context, payload, out);
  }

 private:
  using Call = Error (*)(const void* handler, const InvocationContext& context,
                         std::span<const std::uint8_t> payload, messages::Bytes& out);

  template <class D>
  static Error CallHandler(const void* handler, const InvocationContext& context,
                           std::span<const std::uint8_t> payload, messages::Bytes& out);

  std::shared_ptr<const void> handler_;
  Call call_ = nullptr;
  bool takes_context_ = false;
};

namespace handler_shape {

inline std::string_view AsText(std::span<const std::uint8_t> payload) {
  return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

// The payload as a raw event parameter of type P takes it: a view, or for
// const messages::Bytes& a copy (the one shape that names its own storage).
template <class P>
auto RawEvent(std::span<const std::uint8_t> payload) {
  using E = std::remove_cvref_t<P>;
  if constexpr (std::is_same_v<E, std::string_view>) {
    return AsText(payload);
  } else if constexpr (std::is_same_v<E, std::span<const std::uint8_t>>) {
    return payload;
  } else {
    return messages::Bytes(payload.begin(), payload.end());
  }
}

// Calls the handler with what its parameters `A...` ask for.
template <class D, class Event, class... A>
decltype(auto) CallWith(const D& handler, std::tuple<A...>*, const InvocationContext& context,
                        Event&& event) {
  if constexpr (sizeof...(A) == 0) {
    return handler();
  } else if constexpr (sizeof...(A) == 2) {
    return handler(context, std::forward<Event>(event));
  } else if constexpr ((kIsContext<A> && ...)) {
    return handler(context);
  } else {
    return handler(std::forward<Event>(event));
  }
}

inline Error WriteNull(messages::Bytes& out) {
  constexpr std::string_view kNull = "null";
  out.insert(out.end(), kNull.begin(), kNull.end());
  return Error();
}

template <class V>
Error WriteValue(const V& value, messages::Bytes& out) {
  Error error = json::AppendJson(value, out);
  if (error) out.clear();
  return error;
}

template <class>
inline constexpr bool kIsPairOrTuple = false;
template <class V>
inline constexpr bool kIsPairOrTuple<std::pair<V, Error>> = true;
template <class V>
inline constexpr bool kIsPairOrTuple<std::tuple<V, Error>> = true;

// Turns what the handler returned into the reply payload or its error.
template <class Result>
Error Answer(Result&& result, messages::Bytes& out) {
  using R = std::remove_cvref_t<Result>;
  if constexpr (std::is_same_v<R, Error>) {
    if (result) return std::forward<Result>(result);
    return WriteNull(out);
  } else if constexpr (kIsPairOrTuple<R>) {
    if (std::get<1>(result)) return std::get<1>(std::forward<Result>(result));
    return WriteValue(std::get<0>(result), out);
  } else {
    return WriteValue(result, out);
  }
}

}  // namespace handler_shape

template <class F>
requires(!std::is_same_v<std::remove_cvref_t<F>, HandlerWrapper>)
    HandlerWrapper::HandlerWrapper(F&& handler) {
  using D = std::decay_t<F>;
  // Each refusal in the terms an author writes in (fnrt/function.h).
  if constexpr (!handler_shape::kKnownSignature<F>) {
    static_assert(handler_shape::kKnownSignature<F>,
                  "fnrt handler: a handler is a function, a function pointer or an object with exactly one "
                  "operator() that is not a template (a lambda taking auto is a template)");
  } else if constexpr (!handler_shape::kConstCallable<F>) {
    static_assert(handler_shape::kConstCallable<F>,
                  "fnrt handler: a handler is called by many invocations at once, so its operator() must be "
                  "const (a lambda must not be mutable)");
  } else if constexpr (!handler_shape::kAcceptedLayout<F>) {
    static_assert(handler_shape::kAcceptedLayout<F>,
                  "fnrt handler: a handler takes (), (const fnrt::Context&), (event) or "
                  "(const fnrt::Context&, event), in this order");
  } else if constexpr (!handler_shape::kAcceptedParams<F> && handler_shape::kUndescribedEventOf<F>) {
    static_assert(handler_shape::kAcceptedParams<F>,
                  "fnrt handler: the event type is not described by FN_RECORD: write FN_RECORD(Type, "
                  "member...) after the type's definition, or take the raw payload as std::string_view");
  } else if constexpr (!handler_shape::kAcceptedParams<F>) {
    static_assert(
        handler_shape::kAcceptedParams<F>,
        "fnrt handler: the event is taken raw, as std::string_view, std::span<const std::uint8_t> or "
        "const std::vector<std::uint8_t>&, or typed, as E or const E& (not E&, not a pointer) for a "
        "default-constructible E the JSON reader decodes into: a record described by FN_RECORD, "
        "std::vector, std::array, std::map or std::unordered_map with std::string keys, std::optional, "
        "std::string, a number, bool, fnrt::RawJson; the context is taken as const fnrt::Context&");
  } else if constexpr (!handler_shape::kAcceptedResult<F> && handler_shape::kUndescribedResultOf<F>) {
    static_assert(handler_shape::kAcceptedResult<F>,
                  "fnrt handler: the result type is not described by FN_RECORD: write FN_RECORD(Type, "
                  "member...) after the type's definition");
  } else if constexpr (!handler_shape::kAcceptedResult<F>) {
    static_assert(
        handler_shape::kAcceptedResult<F>,
        "fnrt handler: a handler returns V, fnrt::Error, std::pair<V, fnrt::Error> or "
        "std::tuple<V, fnrt::Error>, by value, where V is a record described by FN_RECORD, std::vector, "
        "std::array, a map with std::string keys, std::optional, std::string, a number, bool or "
        "fnrt::RawJson");
  } else {
    handler_ = std::make_shared<const D>(std::forward<F>(handler));
    call_ = &CallHandler<D>;
    takes_context_ = handler_shape::kTakesContext<typename handler_shape::SignatureOf<F>::Params>;
  }
}

template <class D>
Error HandlerWrapper::CallHandler(const void* handler, const InvocationContext& context,
                                  std::span<const std::uint8_t> payload, messages::Bytes& out) {
  using Params = typename handler_shape::SignatureOf<D>::Params;
  using EventParam = typename handler_shape::EventParam<Params>::Type;
  const D& callable = *static_cast<const D*>(handler);
  constexpr auto* kParams = static_cast<Params*>(nullptr);
  if constexpr (std::is_void_v<EventParam>) {
    return handler_shape::Answer(handler_shape::CallWith(callable, kParams, context, nullptr), out);
  } else if constexpr (handler_shape::kIsRawEvent<EventParam>) {
    return handler_shape::Answer(
        handler_shape::CallWith(callable, kParams, context, handler_shape::RawEvent<EventParam>(payload)),
        out);
  } else {
    std::remove_cvref_t<EventParam> event{};
    if (!payload.empty()) {
      if (Error error = json::DecodeJson(handler_shape::AsText(payload), event)) return error;
    }
    return handler_shape::Answer(handler_shape::CallWith(callable, kParams, context, std::move(event)), out);
  }
}

}  // namespace fnrt::invocation
