#pragma once

// Runtime descriptions of C++ types for the value stream, derived at compile
// time: TypeOf<T>() returns the one TypeInfo of T, built on first use. The
// encoder and the decoder walk these descriptions; they never see T itself,
// so every kind offers the type-erased operations that encoding and decoding
// need.
//
// Kinds and their C++ spellings:
//   bool                         bool
//   signed / unsigned integer    every integral type of 8 to 64 bits
//   floating point               float, double
//   complex                      std::complex<float>, std::complex<double>
//   string                       std::string
//   byte list                    std::vector<std::uint8_t>, base::SharedBytes
//                                (decoded as a view of the received message)
//   record                       a type with an base::RecordDescription
//   list                         std::vector<E>
//   array (fixed length)         std::array<E, N>
//   map                          std::map<K, V>, std::unordered_map<K, V>
//   pointer (held by reference)  std::unique_ptr<E>, std::shared_ptr<E>, E*,
//                                std::optional<E>
//   interface value              valuestream::Interface
//   self-encoding                a type with EncodeSelf/DecodeSelf (own
//                                encoding) or MarshalBinary/UnmarshalBinary
//
// A type with only MarshalText/UnmarshalText is encoded by its structure.
// Anything else (functions, task queues, raw unions...) does not compile.

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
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
#include "fnrt/base/shared_bytes.h"
#include "fnrt/valuestream/exported_name.h"

namespace fnrt::valuestream {

using base::Error;
using Bytes = std::vector<std::uint8_t>;

enum class Kind : std::uint8_t {
  kBool,
  kInt,
  kUint,
  kFloat,
  kComplex,
  kString,
  kBytes,
  kRecord,
  kList,
  kArray,
  kMap,
  kPointer,
  kInterface,
  kSelfEncoding,
};

// How a self-encoding type encodes itself; the first form wins when a type
// offers both.
enum class SelfEncodingForm : std::uint8_t { kNone, kEncoder, kBinaryMarshaler };

struct TypeInfo;
using TypeInfoRef = const TypeInfo& (*)();  // deferred, so recursive types work

struct FieldInfo {
  std::string_view name;
  TypeInfoRef type;               // null when the field's type cannot be carried
  void* (*access)(void* record);  // the field inside the given record
  bool sendable;                  // exported name and a carriable type
};

struct TypeInfo {
  Kind kind;
  std::uint8_t bits = 0;      // width of an integer or float; of each part of a complex
  std::string_view name;      // declared name, "" when unnamed
  std::string_view ns;        // namespace that qualifies a record's printed name
  std::string_view spelling;  // printed form of scalars ("int64", "string", ...)
  std::size_t size = 0;       // sizeof
  bool shared_bytes = false;  // kBytes held as base::SharedBytes, not as Bytes

  // kRecord: every described field, sendable or not, in declaration order.
  std::span<const FieldInfo> fields;

  // kList, kArray, kPointer: the element / pointed-to type. kMap: the element type.
  TypeInfoRef elem = nullptr;
  TypeInfoRef key = nullptr;  // kMap
  std::size_t length = 0;     // kArray

  // kList and kMap: number of elements / entries.
  std::size_t (*count)(const void* value) = nullptr;
  // kList and kArray: address of element i.
  void* (*element)(void* value, std::size_t i) = nullptr;
  // kList: resize to n value-initialised elements (keeping the first ones).
  void (*resize)(void* value, std::size_t n) = nullptr;

  // kMap: visit every entry in the map's own order; stop when visit returns false.
  void (*for_each_entry)(const void* map, void* ctx,
                         bool (*visit)(void* ctx, const void* key, const void* value)) = nullptr;
  // kMap: build a value-initialised key and element, let fill set them, then
  // store the entry (overwriting an equal key). An error from fill is returned
  // and nothing is stored.
  Error (*insert_entry)(void* map, void* ctx, Error (*fill)(void* ctx, void* key, void* value)) = nullptr;

  // kPointer: the pointed-to value, or null.
  const void* (*target)(const void* pointer) = nullptr;
  // kPointer: the pointed-to value, after giving the pointer fresh storage if it was null.
  void* (*ensure_target)(void* pointer) = nullptr;

  // kSelfEncoding.
  SelfEncodingForm form = SelfEncodingForm::kNone;
  Error (*encode_self)(const void* value, Bytes& out) = nullptr;
  Error (*decode_self)(void* value, std::span<const std::uint8_t> data) = nullptr;
  bool (*is_zero)(const void* value) = nullptr;  // the zero value of its type

  // A fresh value-initialised value of this type (used for interface values).
  std::shared_ptr<void> (*make)() = nullptr;
};

template <class T>
const TypeInfo& TypeOf();

// A value of any type, or nothing (null). The value stream carries it with the
// name that the NameRegistry holds for the concrete type.
class Interface {
 public:
  Interface() = default;
  Interface(const TypeInfo* type, std::shared_ptr<void> value) : type_(type), value_(std::move(value)) {}

  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, Interface>) static Interface Of(T&& value) {
    using V = std::decay_t<T>;
    return Interface(&TypeOf<V>(), std::make_shared<V>(std::forward<T>(value)));
  }

  bool is_null() const { return type_ == nullptr; }
  const TypeInfo* type() const { return type_; }
  const void* value() const { return value_.get(); }
  void* value() { return value_.get(); }

  // The concrete value when it is of type T, else null.
  template <class T>
  const T* get() const {
    return type_ == &TypeOf<T>() ? static_cast<const T*>(value_.get()) : nullptr;
  }

 private:
  const TypeInfo* type_ = nullptr;
  std::shared_ptr<void> value_;
};

// Marks a C++ type as a task queue, which the stream never carries. A record
// field of such a type (or of a function type) is simply not sent.
template <class T>
struct IsTaskQueue : std::false_type {};

namespace internal {

template <class T>
struct IsVector : std::false_type {};
template <class E, class A>
struct IsVector<std::vector<E, A>> : std::true_type {
  using Elem = E;
};
template <class T>
struct IsArray : std::false_type {};
template <class E, std::size_t N>
struct IsArray<std::array<E, N>> : std::true_type {
  using Elem = E;
  static constexpr std::size_t kLength = N;
};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {
  using Key = K;
  using Elem = V;
};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {
  using Key = K;
  using Elem = V;
};
template <class T>
struct IsPointer : std::false_type {};
// A pointer to const is described like a pointer to the plain type.
template <class E>
struct IsPointer<E*> : std::true_type {
  using Elem = std::remove_cv_t<E>;
};
template <class E, class D>
struct IsPointer<std::unique_ptr<E, D>> : std::true_type {
  using Elem = E;
};
template <class E>
struct IsPointer<std::shared_ptr<E>> : std::true_type {
  using Elem = E;
};
template <class E>
struct IsPointer<std::optional<E>> : std::true_type {
  using Elem = E;
};
template <class T>
struct IsComplex : std::false_type {};
template <class F>
struct IsComplex<std::complex<F>> : std::true_type {};
template <class T>
struct IsStdFunction : std::false_type {};
template <class S>
struct IsStdFunction<std::function<S>> : std::true_type {};

template <class T>
concept HasOwnEncoding = requires(const T& c, T& m, Bytes& out, std::span<const std::uint8_t> in) {
  { c.EncodeSelf(out) } -> std::same_as<Error>;
  { m.DecodeSelf(in) } -> std::same_as<Error>;
};
template <class T>
concept HasBinaryMarshaling = requires(const T& c, T& m, Bytes& out, std::span<const std::uint8_t> in) {
  { c.MarshalBinary(out) } -> std::same_as<Error>;
  { m.UnmarshalBinary(in) } -> std::same_as<Error>;
};

// Strips every pointer level.
template <class T>
struct Pointee {
  using Type = T;
};
template <class T>
requires IsPointer<T>::value struct Pointee<T> {
  using Type = typename Pointee<typename IsPointer<T>::Elem>::Type;
};

// Types whose record fields are silently not sent (after all pointer levels).
template <class T>
constexpr bool kNeverCarried =
    std::is_function_v<std::remove_pointer_t<typename Pointee<T>::Type>> ||
    IsStdFunction<typename Pointee<T>::Type>::value || IsTaskQueue<typename Pointee<T>::Type>::value;

template <class T>
constexpr bool kIsScalar =
    std::is_same_v<T, bool> || std::is_integral_v<T> || std::is_floating_point_v<T> || IsComplex<T>::value ||
    std::is_same_v<T, std::string> || std::is_same_v<T, Bytes> || std::is_same_v<T, base::SharedBytes>;

template <class T>
constexpr bool kCarriable = kIsScalar<T> || HasOwnEncoding<T> || HasBinaryMarshaling<T> ||
                            base::DescribedRecord<T> || IsVector<T>::value || IsArray<T>::value ||
                            IsMap<T>::value || IsPointer<T>::value || std::is_same_v<T, Interface>;

template <class T>
constexpr std::string_view IntSpelling() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return s ? "int8" : "uint8";
    case 2:
      return s ? "int16" : "uint16";
    case 4:
      return s ? "int32" : "uint32";
    default:
      return s ? "int64" : "uint64";
  }
}

template <class R, std::size_t I>
FieldInfo MakeField() {
  constexpr auto field = std::get<I>(base::RecordDescription<R>::kFields);
  using M = typename std::remove_cvref_t<decltype(field)>::MemberType;
  FieldInfo info{};
  info.name = field.name;
  info.access = [](void* record) -> void* {
    return &(static_cast<R*>(record)->*(std::get<I>(base::RecordDescription<R>::kFields).member));
  };
  if constexpr (kNeverCarried<M>) {
    info.type = nullptr;
    info.sendable = false;
  } else {
    static_assert(kCarriable<M>, "a record field's type cannot be carried by the value stream");
    info.type = &TypeOf<M>;
    info.sendable = IsExportedName(field.name);
  }
  return info;
}

template <class R, std::size_t... I>
std::span<const FieldInfo> MakeFields(std::index_sequence<I...>) {
  if constexpr (sizeof...(I) == 0) {
    return {};
  } else {
    static const FieldInfo fields[] = {MakeField<R, I>()...};
    return fields;
  }
}

template <class T>
TypeInfo MakeTypeInfo() {
  static_assert(!std::is_same_v<T, std::nullptr_t>, "the value stream cannot carry a missing value");
  static_assert(!kNeverCarried<T>, "the value stream cannot carry functions or task queues");
  static_assert(kCarriable<T>, "this type cannot be carried by the value stream");
  TypeInfo info{};
  info.size = sizeof(T);
  if constexpr (std::is_default_constructible_v<T>) {
    info.make = []() -> std::shared_ptr<void> { return std::make_shared<T>(); };
  }
  if constexpr (base::DescribedRecord<T>) {
    info.name = base::RecordDescription<T>::kName;
    info.ns = base::RecordDescription<T>::kNamespace;
  }
  if constexpr (std::is_same_v<T, bool>) {
    info.kind = Kind::kBool;
    info.spelling = "bool";
  } else if constexpr (std::is_integral_v<T>) {
    info.kind = std::is_signed_v<T> ? Kind::kInt : Kind::kUint;
    info.bits = sizeof(T) * 8;
    info.spelling = IntSpelling<T>();
  } else if constexpr (std::is_floating_point_v<T>) {
    static_assert(sizeof(T) == 4 || sizeof(T) == 8, "only float and double are carried");
    info.kind = Kind::kFloat;
    info.bits = sizeof(T) * 8;
    info.spelling = sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (IsComplex<T>::value) {
    static_assert(sizeof(T) == 8 || sizeof(T) == 16, "only complex float and double are carried");
    info.kind = Kind::kComplex;
    info.bits = sizeof(T) * 4;
    info.spelling = sizeof(T) == 8 ? "complex64" : "complex128";
  } else if constexpr (std::is_same_v<T, std::string>) {
    info.kind = Kind::kString;
    info.spelling = "string";
  } else if constexpr (std::is_same_v<T, Bytes>) {
    info.kind = Kind::kBytes;
    info.spelling = "[]uint8";
  } else if constexpr (std::is_same_v<T, base::SharedBytes>) {
    info.kind = Kind::kBytes;
    info.spelling = "[]uint8";
    info.shared_bytes = true;
  } else if constexpr (HasOwnEncoding<T> || HasBinaryMarshaling<T>) {
    info.kind = Kind::kSelfEncoding;
    if constexpr (HasOwnEncoding<T>) {
      info.form = SelfEncodingForm::kEncoder;
      info.encode_self = [](const void* v, Bytes& out) { return static_cast<const T*>(v)->EncodeSelf(out); };
      info.decode_self = [](void* v, std::span<const std::uint8_t> d) {
        return static_cast<T*>(v)->DecodeSelf(d);
      };
    } else {
      info.form = SelfEncodingForm::kBinaryMarshaler;
      info.encode_self = [](const void* v, Bytes& out) {
        return static_cast<const T*>(v)->MarshalBinary(out);
      };
      info.decode_self = [](void* v, std::span<const std::uint8_t> d) {
        return static_cast<T*>(v)->UnmarshalBinary(d);
      };
    }
    if constexpr (std::equality_comparable<T> && std::is_default_constructible_v<T>) {
      info.is_zero = [](const void* v) { return *static_cast<const T*>(v) == T{}; };
    } else {
      info.is_zero = [](const void*) { return false; };
    }
  } else if constexpr (base::DescribedRecord<T>) {
    info.kind = Kind::kRecord;
    constexpr std::size_t n =
        std::tuple_size_v<std::remove_cvref_t<decltype(base::RecordDescription<T>::kFields)>>;
    info.fields = MakeFields<T>(std::make_index_sequence<n>{});
  } else if constexpr (IsVector<T>::value) {
    using E = typename IsVector<T>::Elem;
    info.kind = Kind::kList;
    info.elem = &TypeOf<E>;
    info.count = [](const void* v) { return static_cast<const T*>(v)->size(); };
    info.element = [](void* v, std::size_t i) -> void* { return &(*static_cast<T*>(v))[i]; };
    info.resize = [](void* v, std::size_t n) { static_cast<T*>(v)->resize(n); };
  } else if constexpr (IsArray<T>::value) {
    info.kind = Kind::kArray;
    info.elem = &TypeOf<typename IsArray<T>::Elem>;
    info.length = IsArray<T>::kLength;
    info.element = [](void* v, std::size_t i) -> void* { return &(*static_cast<T*>(v))[i]; };
  } else if constexpr (IsMap<T>::value) {
    using K = typename IsMap<T>::Key;
    using V = typename IsMap<T>::Elem;
    info.kind = Kind::kMap;
    info.key = &TypeOf<K>;
    info.elem = &TypeOf<V>;
    info.count = [](const void* v) { return static_cast<const T*>(v)->size(); };
    info.for_each_entry = [](const void* m, void* ctx, bool (*visit)(void*, const void*, const void*)) {
      for (const auto& [k, e] : *static_cast<const T*>(m)) {
        if (!visit(ctx, &k, &e)) return;
      }
    };
    info.insert_entry = [](void* m, void* ctx, Error (*fill)(void*, void*, void*)) -> Error {
      K k{};
      V e{};
      if (Error err = fill(ctx, &k, &e)) return err;
      (*static_cast<T*>(m))[std::move(k)] = std::move(e);
      return Error();
    };
  } else if constexpr (IsPointer<T>::value) {
    using E = typename IsPointer<T>::Elem;
    info.kind = Kind::kPointer;
    info.elem = &TypeOf<E>;
    info.target = [](const void* p) -> const void* {
      const T& ptr = *static_cast<const T*>(p);
      if constexpr (std::is_pointer_v<T>) {
        return ptr;
      } else if constexpr (IsPointer<T>::value && requires { ptr.has_value(); }) {
        return ptr.has_value() ? &*ptr : nullptr;
      } else {
        return ptr.get();
      }
    };
    info.ensure_target = [](void* p) -> void* {
      T& ptr = *static_cast<T*>(p);
      if constexpr (std::is_pointer_v<T>) {
        if (ptr == nullptr) ptr = new E();  // a raw pointer's new storage belongs to its holder
        return const_cast<E*>(ptr);
      } else if constexpr (requires { ptr.has_value(); }) {
        if (!ptr.has_value()) ptr.emplace();
        return &*ptr;
      } else if constexpr (requires {
                             ptr.reset(new E());
                             ptr.use_count();
                           }) {
        if (ptr == nullptr) ptr = std::make_shared<E>();
        return ptr.get();
      } else {
        if (ptr == nullptr) ptr = std::make_unique<E>();
        return ptr.get();
      }
    };
  } else {
    static_assert(std::is_same_v<T, Interface>);
    info.kind = Kind::kInterface;
    info.spelling = "interface {}";
  }
  return info;
}

}  // namespace internal

template <class T>
const TypeInfo& TypeOf() {
  static_assert(std::is_same_v<T, std::remove_cvref_t<T>>, "TypeOf takes a plain type");
  static const TypeInfo info = internal::MakeTypeInfo<T>();
  return info;
}

// The type with every pointer level removed.
const TypeInfo& Dereferenced(const TypeInfo& type);

// The printed form of a type, as used in error texts and for the names of
// unnamed record field types: scalars by their spelling ("int64", "string"),
// records as namespace.Name (or "struct {...}" when unnamed), lists "[]E",
// arrays "[N]E", maps "map[K]E", pointers "*E", interface values "interface {}".
std::string PrintedName(const TypeInfo& type);

}  // namespace fnrt::valuestream
