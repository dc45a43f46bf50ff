#pragma once

// The C++ types the typed decoder and writer know, sorted into the JSON kinds
// they stand for. Shared by decode.h, write.h and type_name.h.
// The public templates include it, so it sits beside them rather than in
// internal/; its names, in json::internal, are no interface.

#include <array>
#include <concepts>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace fnrt::json::internal {

// Integer types other than bool and the character types, which stand for
// text, not numbers. signed char and unsigned char are int8 and uint8.
template <class T>
concept Integer =
    std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, wchar_t> &&
    !std::same_as<T, char8_t> && !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

template <class T>
concept Floating = std::same_as<T, float> || std::same_as<T, double>;

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {};

template <class T>
struct IsStdArray : std::false_type {};
template <class E, std::size_t N>
struct IsStdArray<std::array<E, N>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {};

// Maps with text keys; the ordered one keeps its keys sorted.
template <class T>
struct IsTextMap : std::false_type {};
template <class V, class C, class A>
struct IsTextMap<std::map<std::string, V, C, A>> : std::true_type {};
template <class V, class H, class E, class A>
struct IsTextMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <class T>
concept Vector = IsVector<T>::value;
template <class T>
concept StdArray = IsStdArray<T>::value;
template <class T>
concept Optional = IsOptional<T>::value;
template <class T>
concept TextMap = IsTextMap<T>::value;

}  // namespace fnrt::json::internal
