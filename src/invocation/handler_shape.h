#pragma once

// The shapes of handler the invocation service accepts, checked at compile
// time. A handler is a function, a function pointer or an object with one
// const, non-template operator(), and has
//   - parameters: none; (const InvocationContext&); (payload); or
//     (const InvocationContext&, payload), where payload is
//     std::span<const std::uint8_t> or const messages::Bytes&: the
//     invocation's input bytes as received, not decoded;
//   - a result: std::pair<V, Error> or std::tuple<V, Error> (the error last);
//     Error alone; or V alone, where the value V is a text: std::string,
//     std::string_view or const char*.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "fnrt/base/error.h"
#include "fnrt/invocation/invocation_context.h"
#include "fnrt/invocation/messages.h"

namespace invocation {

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

template <class P>
inline constexpr bool kIsPayload =
    std::is_same_v<P, std::span<const std::uint8_t>> ||
    std::is_same_v<P, const std::span<const std::uint8_t>&> || std::is_same_v<P, const messages::Bytes&>;

template <class Params>
struct AcceptedParams : std::false_type {};
template <>
struct AcceptedParams<std::tuple<>> : std::true_type {};
template <class A>
struct AcceptedParams<std::tuple<A>> : std::bool_constant<kIsContext<A> || kIsPayload<A>> {};
template <class A, class B>
struct AcceptedParams<std::tuple<A, B>> : std::bool_constant<kIsContext<A> && kIsPayload<B>> {};

template <class V>
inline constexpr bool kIsText =
    std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view> || std::is_same_v<V, const char*>;

template <class R>
struct AcceptedResult : std::bool_constant<kIsText<R> || std::is_same_v<R, Error>> {};
template <class V>
struct AcceptedResult<std::pair<V, Error>> : std::bool_constant<kIsText<V>> {};
template <class V>
struct AcceptedResult<std::tuple<V, Error>> : std::bool_constant<kIsText<V>> {};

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

}  // namespace handler_shape

// True when F is a handler of an accepted shape (see above).
template <class F>
inline constexpr bool IsAcceptedHandler = handler_shape::kKnownSignature<F>&&
    handler_shape::kConstCallable<F>&& handler_shape::kAcceptedParams<F>&& handler_shape::kAcceptedResult<F>;

}  // namespace invocation
