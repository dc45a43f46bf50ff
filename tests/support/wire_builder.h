#pragma once

// Value stream messages put together by hand, for tests that need streams a
// conforming encoder never writes: broken definitions, cut messages, values
// of the wrong type.

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support::wire {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Uint(std::uint64_t u) {
  if (u <= 0x7F) return {static_cast<std::uint8_t>(u)};
  Bytes be;
  for (std::uint64_t v = u; v != 0; v >>= 8) be.insert(be.begin(), static_cast<std::uint8_t>(v));
  Bytes out{static_cast<std::uint8_t>(256 - be.size())};
  out.insert(out.end(), be.begin(), be.end());
  return out;
}
inline Bytes Int(std::int64_t i) {
  const std::uint64_t u =
      i < 0 ? (~static_cast<std::uint64_t>(i) << 1) | 1 : static_cast<std::uint64_t>(i) << 1;
  return Uint(u);
}
inline Bytes Str(std::string_view s) {
  Bytes out = Uint(s.size());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// A message: its count, then `body`.
inline Bytes Msg(const Bytes& body) { return Cat({Uint(body.size()), body}); }

// The body of a record definition of TypeId `id` named `name`, with its
// fields as (name, wire TypeId).
inline Bytes StructDefBody(std::int32_t id, std::string_view name,
                           std::initializer_list<std::pair<std::string_view, std::int32_t>> fields) {
  Bytes body = Cat({Int(-id), {0x03, 0x01, 0x01}, Str(name), {0x01}, Int(id), {0x00}});
  if (fields.size() > 0) {
    body = Cat({body, {0x01}, Uint(fields.size())});
    for (const auto& [field, type] : fields)
      body = Cat({body, {0x01}, Str(field), {0x01}, Int(type), {0x00}});
  }
  return Cat({body, {0x00, 0x00}});
}
inline Bytes StructDef(std::int32_t id, std::string_view name,
                       std::initializer_list<std::pair<std::string_view, std::int32_t>> fields) {
  return Msg(StructDefBody(id, name, fields));
}
// A value message of TypeId `id` whose body is `body`.
inline Bytes Value(std::int32_t id, const Bytes& body) { return Msg(Cat({Int(id), body})); }

}  // namespace test_support::wire
