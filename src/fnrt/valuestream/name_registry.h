#pragma once

// Names for the concrete types of interface values, in both directions.
// Filled at start with the built-in scalar types and lists of them; read
// under a shared lock.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fnrt/base/mutex.h"
#include "fnrt/base/thread_annotations.h"
#include "fnrt/valuestream/type_info.h"

namespace fnrt::valuestream {

class NameRegistry {
 public:
  NameRegistry();  // with the built-in entries
  ~NameRegistry();
  NameRegistry(const NameRegistry&) = delete;
  NameRegistry& operator=(const NameRegistry&) = delete;

  // Registers `name` for `type` (pointers removed); an error when either is
  // registered already under another pairing.
  Error Register(std::string name, const TypeInfo& type);

  // The name registered for `type` (pointers removed), or nothing.
  std::optional<std::string> NameOf(const TypeInfo& type) const;
  // The type registered under `name`, or null.
  const TypeInfo* TypeNamed(std::string_view name) const;

 private:
  struct State;
  mutable base::SharedMutex mu_;
  std::unique_ptr<State> state_ FN_PT_GUARDED_BY(mu_);
};

}  // namespace fnrt::valuestream
