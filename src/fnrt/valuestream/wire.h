#pragma once

// The primitives of the value encoding, both directions of each side by side:
// unsigned integers with their length byte, zig-zag signed integers, the
// byte-reversed float, TypeIds, the count rule, and the message limit. Readers
// look only at the bytes in [p, limit) and never trust an announced length.
// Header-only, so that peer-side tools can share the definitions without
// linking the encoder or the decoder.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "fnrt/valuestream/type_ids.h"

namespace fnrt::valuestream {

// Every message body is shorter than 2^30 bytes, and so is every count inside
// one; the bound also caps what a peer can make a reader hold for one message.
inline constexpr std::uint64_t kMessageBodyLimit = std::uint64_t{1} << 30;
// The longest message body: 2^30 - 1 bytes.
inline constexpr std::uint64_t kMaxMessageBody = kMessageBodyLimit - 1;

// ---- unsigned integers
//
// A value below 0x80 is its own single byte. A larger one is a length byte,
// the negation of its byte count n (0xFF for one byte ... 0xF8 for eight),
// then its n bytes, most significant first.

// The longest encoding of an unsigned integer: the length byte and 8 bytes.
inline constexpr std::size_t kMaxUnsignedLength = 9;

// Writes u into out; returns the number of bytes written (1 to 9).
inline std::size_t EncodeUnsigned(std::uint64_t u, std::uint8_t (&out)[kMaxUnsignedLength]) {
  if (u < 0x80) {
    out[0] = static_cast<std::uint8_t>(u);
    return 1;
  }
  const std::size_t n = 8 - static_cast<std::size_t>(std::countl_zero(u)) / 8;
  out[0] = static_cast<std::uint8_t>(-static_cast<int>(n));
  for (std::size_t i = 0; i < n; ++i) out[n - i] = static_cast<std::uint8_t>(u >> (8 * i));
  return n + 1;
}

// The number of value bytes that follow a first byte: 0 when the first byte
// is the value itself (below 0x80), else 1 to 8, or above 8 for a length byte
// below 0xF8 (out of range).
inline int ValueBytesAfter(std::uint8_t first) {
  return first <= 0x7F ? 0 : -static_cast<int>(static_cast<std::int8_t>(first));
}

// The n (at most 8) bytes at p as a big-endian number.
inline std::uint64_t LoadBigEndian(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// What reading an unsigned integer found.
enum class UnsignedRead : std::uint8_t {
  kOk,
  kNoByte,      // p == limit: nothing was read
  kOutOfRange,  // a length byte below 0xF8; only the length byte was read
  kTruncated,   // fewer bytes before limit than the length byte announces;
                // only the length byte was read
};

// Reads the unsigned integer at p, looking only at bytes in [p, limit). On
// kOk sets `value` and advances p past the integer; on kOutOfRange and
// kTruncated advances p past the length byte alone (ValueBytesAfter(p[-1])
// tells the announced length); on kNoByte leaves p.
inline UnsignedRead GetUnsigned(const std::uint8_t*& p, const std::uint8_t* limit, std::uint64_t& value) {
  if (p == limit) return UnsignedRead::kNoByte;
  const std::uint8_t first = *p++;
  if (first <= 0x7F) {
    value = first;
    return UnsignedRead::kOk;
  }
  const int n = ValueBytesAfter(first);
  if (n > 8) return UnsignedRead::kOutOfRange;
  if (static_cast<std::size_t>(n) > static_cast<std::size_t>(limit - p)) return UnsignedRead::kTruncated;
  value = LoadBigEndian(p, n);
  p += n;
  return UnsignedRead::kOk;
}

// ---- signed integers: zig-zag over the unsigned form

inline std::uint64_t SignedToWire(std::int64_t i) {
  const auto u = static_cast<std::uint64_t>(i);
  return i < 0 ? (~u << 1) | 1 : u << 1;
}

inline std::int64_t SignedFromWire(std::uint64_t u) {
  return static_cast<std::int64_t>((u & 1) ? ~(u >> 1) : (u >> 1));
}

// ---- floating point: the 64-bit pattern with its bytes reversed, so that
// the exponent and the high mantissa bits come last and small round values
// stay short.

inline std::uint64_t FloatToWire(double value) {
  return __builtin_bswap64(std::bit_cast<std::uint64_t>(value));
}

inline double FloatFromWire(std::uint64_t u) { return std::bit_cast<double>(__builtin_bswap64(u)); }

// ---- TypeIds: signed integers. A value message begins with its TypeId; a
// definition message with the negated TypeId it defines.

inline std::uint64_t TypeIdToWire(TypeId id) { return SignedToWire(id); }

// The low 32 bits of the signed integer, as a TypeId.
inline TypeId TypeIdFromWire(std::uint64_t u) {
  return static_cast<TypeId>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(SignedFromWire(u))));
}

// What begins the definition message of `id`.
inline std::uint64_t DefinitionAnnouncementToWire(TypeId id) {
  return SignedToWire(-static_cast<std::int64_t>(id));
}

// The TypeId whose definition a negative TypeId announces; the negation wraps
// in 32 bits, so the most negative TypeId announces itself (and is refused).
inline TypeId AnnouncedTypeId(TypeId negative) {
  return static_cast<TypeId>(0u - static_cast<std::uint32_t>(negative));
}

// ---- counts of bytes (texts, byte lists, names, self-encoded data): an
// unsigned integer, then that many bytes.

// Whether a count read as `u` is acceptable with `remaining` bytes left in
// the message: not negative as a signed 64-bit number, not above remaining
// and below the message limit.
inline bool CountFits(std::uint64_t u, std::size_t remaining) {
  return static_cast<std::int64_t>(u) >= 0 && u <= remaining && u <= kMaxMessageBody;
}

// ---- local integers and floats of a given width, as the encoder reads them
// from a value and the decoder stores them into one. `bits` is 8, 16, 32 or
// 64 (floats: 32 or 64); the caller has checked that a stored value fits.

// Calls `f` with a zero of the integer type of `bits` (8, 16, 32, anything
// else 64), signed or not as `Wide` is, and returns what it returns.
template <class Wide, class F>
inline auto WithWidth(std::uint8_t bits, F&& f) {
  constexpr bool kSigned = std::is_signed_v<Wide>;
  switch (bits) {
    case 8:
      return f(std::conditional_t<kSigned, std::int8_t, std::uint8_t>{});
    case 16:
      return f(std::conditional_t<kSigned, std::int16_t, std::uint16_t>{});
    case 32:
      return f(std::conditional_t<kSigned, std::int32_t, std::uint32_t>{});
    default:
      return f(Wide{});
  }
}

// The integer of width `bits` at `from`, widened.
template <class Wide>
inline Wide LoadInteger(const void* from, std::uint8_t bits) {
  return WithWidth<Wide>(bits, [from](auto narrow) -> Wide {
    std::memcpy(&narrow, from, sizeof narrow);
    return narrow;
  });
}

// Stores `v` at `to` as an integer of width `bits`.
template <class Wide>
inline void StoreInteger(void* to, std::uint8_t bits, Wide v) {
  WithWidth<Wide>(bits, [to, v](auto narrow) {
    narrow = static_cast<decltype(narrow)>(v);
    std::memcpy(to, &narrow, sizeof narrow);
  });
}

inline std::int64_t LoadSigned(const void* from, std::uint8_t bits) {
  return LoadInteger<std::int64_t>(from, bits);
}
inline std::uint64_t LoadUnsigned(const void* from, std::uint8_t bits) {
  return LoadInteger<std::uint64_t>(from, bits);
}
inline void StoreSigned(void* to, std::uint8_t bits, std::int64_t v) { StoreInteger(to, bits, v); }
inline void StoreUnsigned(void* to, std::uint8_t bits, std::uint64_t v) { StoreInteger(to, bits, v); }

inline double LoadFloat(const void* from, std::uint8_t bits) {
  return bits == 32 ? static_cast<double>(*static_cast<const float*>(from))
                    : *static_cast<const double*>(from);
}

inline void StoreFloat(void* to, std::uint8_t bits, double v) {
  if (bits == 32) {
    const auto narrow = static_cast<float>(v);
    std::memcpy(to, &narrow, sizeof narrow);
  } else {
    std::memcpy(to, &v, sizeof v);
  }
}

}  // namespace fnrt::valuestream
