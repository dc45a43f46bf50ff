/*
 * Keeps a one-to-one pairing of names and types in two maps that change together under one lock.
 * The constructor fills them through Register, the same path later callers take, and lookups share
 * the lock as readers. Register and NameOf strip pointers first, so a pointer type and the type it
 * points to share one entry. Entries are not removed or replaced.
 */
#include "fnrt/valuestream/name_registry.h"

#include <complex>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "fnrt/valuestream/stream_io.h"

namespace fnrt::valuestream {

// Types are keyed and stored by address, so a registered TypeInfo must outlive the registry.
struct NameRegistry::State {
  std::unordered_map<std::string, const TypeInfo*> by_name;
  std::unordered_map<const TypeInfo*, std::string> by_type;
};

namespace {

// Enters a scalar type under `name` and the list of it under "[]" + name.
// Lists of bool are left out: std::vector<bool> holds no addressable elements.
template <class T>
void AddScalarAndList(NameRegistry& names, std::string_view name) {
  (void)names.Register(std::string(name), TypeOf<T>());
  if constexpr (!std::is_same_v<T, bool> && !std::is_same_v<T, std::uint8_t>) {
    (void)names.Register("[]" + std::string(name), TypeOf<std::vector<T>>());
  }
}

}  // namespace

NameRegistry::NameRegistry() : state_(std::make_unique<State>()) {
  AddScalarAndList<bool>(*this, "bool");
  AddScalarAndList<std::int8_t>(*this, "int8");
  AddScalarAndList<std::int16_t>(*this, "int16");
  AddScalarAndList<std::int32_t>(*this, "int32");
  AddScalarAndList<std::int64_t>(*this, "int64");
  AddScalarAndList<std::uint8_t>(*this, "uint8");  // its list is the byte list below
  AddScalarAndList<std::uint16_t>(*this, "uint16");
  AddScalarAndList<std::uint32_t>(*this, "uint32");
  AddScalarAndList<std::uint64_t>(*this, "uint64");
  AddScalarAndList<float>(*this, "float32");
  AddScalarAndList<double>(*this, "float64");
  AddScalarAndList<std::complex<float>>(*this, "complex64");
  AddScalarAndList<std::complex<double>>(*this, "complex128");
  AddScalarAndList<std::string>(*this, "string");
  (void)Register("[]uint8", TypeOf<Bytes>());
  (void)Register("[][]uint8", TypeOf<std::vector<Bytes>>());
}

NameRegistry::~NameRegistry() = default;

Error NameRegistry::Register(std::string name, const TypeInfo& type) {
  const TypeInfo* target = &Dereferenced(type);
  base::WriterLock lock(mu_);
  auto by_name = state_->by_name.find(name);
  auto by_type = state_->by_type.find(target);
  // With "a" paired to T, repeating that pair succeeds, "a" with U reports duplicate types, and
  // "b" with T reports duplicate names. If both sides are taken by other pairings, the duplicate
  // types error wins.
  if (by_name != state_->by_name.end() || by_type != state_->by_type.end()) {
    if (by_name != state_->by_name.end() && by_type != state_->by_type.end() && by_name->second == target) {
      return Error();  // the same pairing again
    }
    if (by_name != state_->by_name.end()) {
      return FormatError("registering duplicate types for \"" + name +
                         "\": " + PrintedName(*by_name->second) + " != " + PrintedName(*target));
    }
    return FormatError("registering duplicate names for " + PrintedName(*target) + ": \"" + by_type->second +
                       "\" != \"" + name + "\"");
  }
  // The name is copied here before the next line moves it away, so these two lines must keep their
  // order.
  state_->by_type.emplace(target, name);
  state_->by_name.emplace(std::move(name), target);
  return Error();
}

std::optional<std::string> NameRegistry::NameOf(const TypeInfo& type) const {
  const TypeInfo* target = &Dereferenced(type);
  base::ReaderLock lock(mu_);
  auto it = state_->by_type.find(target);
  if (it == state_->by_type.end()) return std::nullopt;
  // Returns a copy, which stays usable after the lock is released.
  return it->second;
}

const TypeInfo* NameRegistry::TypeNamed(std::string_view name) const {
  base::ReaderLock lock(mu_);
  auto it = state_->by_name.find(std::string(name));
  return it == state_->by_name.end() ? nullptr : it->second;
}

}  // namespace fnrt::valuestream
