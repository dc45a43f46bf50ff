#pragma once

// The shapes of handler the invocation service accepts, checked at compile
// time. A handler is a function, a function pointer or an object with one
// const, non-template operator(). It takes
//   - nothing;
//   - the context: const InvocationContext&;
//   - the event, in one of two ways:
//       raw, the payload as it arrived and never read by the service:
//         std::span<const std::uint8_t> (by value or const&) or
//         std::string_view, views of the received bytes valid for the call,
//         or const messages::Bytes&, a copy of them;
//       typed, E or const E& for a default-constructible E the JSON reader
//         decodes into (json::Decodable: a described record, a list, a map
//         with text keys, an optional, text, a number, a bool): the payload
//         is decoded before the call, and an empty payload leaves E as it
//         was constructed;
//   - or the context and the event, in this order.
// It returns a value V, an Error, or std::pair<V, Error> / std::tuple<V,
// Error> (the error last), where V is a type the JSON writer writes
// (json::Writable: the same kinds, described records with their field names,
// json::RawJson for JSON written by hand), returned by value.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fnrt/base/error.h"
#include "fnrt/base/record.h"
#include "fnrt/invocation/invocation_context.h"
#include "fnrt/invocation/messages.h"
#include "fnrt/json/decode.h"
#include "fnrt/json/raw_json.h"
#include "fnrt/json/write.h"

namespace fnrt::invocation {

using base::Error;
namespace handler_shape {

// The parameter and result types of a callable, when it has exactly one
// signature; `kConst` tells whether it can be called through a const object.
template <class F, class = void>
struct Signature {
  static constexpr bool kKnown = false;
  static constexpr bool kConst = false;
  using Result = void;
  using Params = std::tuple<>;
};

template <class R, class... A>
struct FunctionSignature {
  static constexpr bool kKnown = true;
  static constexpr bool kConst = true;
  using Result = R;
  using Params = std::tuple<A...>;
};
template <class R, class... A>
struct MutatingSignature : FunctionSignature<R, A...> {
  static constexpr bool kConst = false;
};

template <class R, class... A>
struct Signature<R(A...)> : FunctionSignature<R, A...> {};
template <class R, class... A>
struct Signature<R(A...) noexcept> : FunctionSignature<R, A...> {};
template <class R, class... A>
struct Signature<R (*)(A...)> : FunctionSignature<R, A...> {};
template <class R, class... A>
struct Signature<R (*)(A...) noexcept> : FunctionSignature<R, A...> {};

template <class M>
struct CallOperator : Signature<void> {};
template <class C, class R, class... A>
struct CallOperator<R (C::*)(A...) const> : FunctionSignature<R, A...> {};
template <class C, class R, class... A>
struct CallOperator<R (C::*)(A...) const noexcept> : FunctionSignature<R, A...> {};
template <class C, class R, class... A>
struct CallOperator<R (C::*)(A...)> : MutatingSignature<R, A...> {};
template <class C, class R, class... A>
struct CallOperator<R (C::*)(A...) noexcept> : MutatingSignature<R, A...> {};

template <class F>
struct Signature<F, std::enable_if_t<std::is_class_v<F>, std::void_t<decltype(&F::operator())>>>
    : CallOperator<decltype(&F::operator())> {};

template <class P>
inline constexpr bool kIsContext = std::is_same_v<P, const InvocationContext&>;

// The payload's own types: taken only as views of the payload, never copied
// or decoded.
template <class E>
inline constexpr bool kIsPayloadType =
    std::is_same_v<E, std::span<const std::uint8_t>> || std::is_same_v<E, std::span<std::uint8_t>> ||
    std::is_same_v<E, messages::Bytes> || std::is_same_v<E, std::string_view>;

template <class P>
inline constexpr bool kIsRawEvent =
    std::is_same_v<P, std::span<const std::uint8_t>> ||
    std::is_same_v<P, const std::span<const std::uint8_t>&> || std::is_same_v<P, const messages::Bytes&> ||
    std::is_same_v<P, std::string_view> || std::is_same_v<P, const std::string_view&>;

template <class P, class E = std::remove_cvref_t<P>>
inline constexpr bool kIsTypedEvent =
    (std::is_same_v<P, E> || std::is_same_v<P, const E&>)&&(!kIsPayloadType<E>)&&(
        !std::is_same_v<E, InvocationContext>)&&std::is_default_constructible_v<E>&& json::Decodable<E>;

template <class P>
inline constexpr bool kIsEvent = kIsRawEvent<P> || kIsTypedEvent<P>;

template <class Params>
struct AcceptedParams : std::false_type {};
template <>
struct AcceptedParams<std::tuple<>> : std::true_type {};
template <class A>
struct AcceptedParams<std::tuple<A>> : std::bool_constant<kIsContext<A> || kIsEvent<A>> {};
template <class A, class B>
struct AcceptedParams<std::tuple<A, B>> : std::bool_constant<kIsContext<A> && kIsEvent<B>> {};

// Whether an accepted parameter list takes the context.
template <class Params>
inline constexpr bool kTakesContext = false;
template <class A, class... B>
inline constexpr bool kTakesContext<std::tuple<A, B...>> = kIsContext<A>;

// The event parameter of an accepted parameter list, or void when it has none.
template <class Params>
struct EventParam {
  using Type = void;
};
template <class A>
struct EventParam<std::tuple<A>> {
  using Type = std::conditional_t<kIsContext<A>, void, A>;
};
template <class A, class B>
struct EventParam<std::tuple<A, B>> {
  using Type = B;
};

template <class V>
inline constexpr bool kIsValue = !std::is_reference_v<V> && !std::is_same_v<std::remove_cv_t<V>, Error> &&
                                 json::Writable<std::remove_cv_t<V>>;

template <class R>
struct AcceptedResult : std::bool_constant<kIsValue<R> || std::is_same_v<R, Error>> {};
template <class V>
struct AcceptedResult<std::pair<V, Error>> : std::bool_constant<kIsValue<V>> {};
template <class V>
struct AcceptedResult<std::tuple<V, Error>> : std::bool_constant<kIsValue<V>> {};

// Whether the parameters are laid out as an accepted shape, whatever the
// event's type: none, one, or two with the context first.
template <class Params>
inline constexpr bool kParamLayout = std::tuple_size_v<Params> <= 1;
template <class A, class B>
inline constexpr bool kParamLayout<std::tuple<A, B>> = kIsContext<A>;

// Whether the event's type, taken as E or const E&, holds a class that
// FN_RECORD does not describe and that is no other kind the JSON texts know
// (text, raw JSON, a list, an array, an optional, a map with text keys).
template <class T>
struct HasUndescribed
    : std::bool_constant<std::is_class_v<T> && !base::DescribedRecord<T> && !std::is_same_v<T, std::string> &&
                         !std::is_same_v<T, json::RawJson>> {};
template <class V>
struct HasUndescribed<std::optional<V>> : HasUndescribed<V> {};
template <class E, class A>
struct HasUndescribed<std::vector<E, A>> : HasUndescribed<E> {};
template <class E, std::size_t N>
struct HasUndescribed<std::array<E, N>> : HasUndescribed<E> {};
template <class K, class V, class C, class A>
struct HasUndescribed<std::map<K, V, C, A>>
    : std::bool_constant<std::is_same_v<K, std::string> && HasUndescribed<V>::value> {};
template <class K, class V, class H, class E, class A>
struct HasUndescribed<std::unordered_map<K, V, H, E, A>>
    : std::bool_constant<std::is_same_v<K, std::string> && HasUndescribed<V>::value> {};

template <class P>
inline constexpr bool kUndescribedEvent =
    (std::is_same_v<P, std::remove_cvref_t<P>> ||
     std::is_same_v<P, const std::remove_cvref_t<P>&>)&&HasUndescribed<std::remove_cvref_t<P>>::value
    && !std::is_same_v<std::remove_cvref_t<P>, InvocationContext>;

// The value of a result: V, or the V of std::pair<V, Error> / std::tuple<V,
// Error>.
template <class R>
struct ResultValue {
  using Type = R;
};
template <class V>
struct ResultValue<std::pair<V, Error>> {
  using Type = V;
};
template <class V>
struct ResultValue<std::tuple<V, Error>> {
  using Type = V;
};

template <class F>
using SignatureOf = Signature<std::remove_cvref_t<F>>;

template <class F>
inline constexpr bool kKnownSignature = SignatureOf<F>::kKnown;
template <class F>
inline constexpr bool kConstCallable = SignatureOf<F>::kConst;
template <class F>
inline constexpr bool kAcceptedParams = AcceptedParams<typename SignatureOf<F>::Params>::value;
template <class F>
inline constexpr bool kAcceptedResult = AcceptedResult<typename SignatureOf<F>::Result>::value;
template <class F>
inline constexpr bool kAcceptedLayout = kParamLayout<typename SignatureOf<F>::Params>;
template <class F>
inline constexpr bool kUndescribedEventOf = [] {
  using Params = typename SignatureOf<F>::Params;
  if constexpr (std::tuple_size_v<Params> == 0) {
    return false;
  } else {
    return kUndescribedEvent<std::tuple_element_t<std::tuple_size_v<Params> - 1, Params>>;
  }
}();
template <class F>
inline constexpr bool kUndescribedResultOf = [] {
  using V = typename ResultValue<typename SignatureOf<F>::Result>::Type;
  return !std::is_reference_v<V> && HasUndescribed<std::remove_cv_t<V>>::value;
}();

}  // namespace handler_shape

// True when F is a handler of an accepted shape (see above).
template <class F>
inline constexpr bool IsAcceptedHandler = handler_shape::kKnownSignature<F>&&
    handler_shape::kConstCallable<F>&& handler_shape::kAcceptedParams<F>&& handler_shape::kAcceptedResult<F>;

}  // namespace fnrt::invocation
