#pragma once

// The writing side of the value stream: StreamEncoder turns values into
// count-prefixed messages on a ByteSink, defining each type on the stream
// before its first value.

#include <cstddef>
#include <memory>
#include <type_traits>

#include "fnrt/base/mutex.h"
#include "fnrt/base/thread_annotations.h"
#include "fnrt/valuestream/name_registry.h"
#include "fnrt/valuestream/stream_io.h"
#include "fnrt/valuestream/type_info.h"
#include "fnrt/valuestream/type_registry.h"

namespace fnrt::valuestream {

// One encoder per stream (per connection). It remembers which types it has
// defined on its stream, so each definition is written once; a new encoder
// writes them again, under the TypeIds the shared TypeRegistry gave them.
//
// The sink, the registries and the encoder must outlive every call. The
// encoder never flushes or closes the sink; creating it writes nothing.
//
// SerialEncoder takes no lock of its own: one call at a time, which its
// owner makes sure of (a connection writes under its send lock).
// StreamEncoder is the same behind a lock of its own, for calls from several
// threads. Either takes the TypeRegistry's lock inside a call when it meets
// a type for the first time (so a caller's own send lock is taken before
// calling, never inside).
class SerialEncoder {
 public:
  SerialEncoder(ByteSink& sink, TypeRegistry& types, const NameRegistry& names);
  ~SerialEncoder();
  SerialEncoder(const SerialEncoder&) = delete;
  SerialEncoder& operator=(const SerialEncoder&) = delete;

  // Writes the definitions that the value's type needs and this encoder has
  // not written yet, then the value, each message with one sink write.
  // Pointers are followed to the value they finally point to; a null pointer
  // is refused. An Interface writes its concrete value as the top-level
  // value; a null Interface is refused with "cannot encode nil value". On
  // failure returns the first failure of the call (a sink's error unchanged);
  // definitions written before it stay written and the value is not, and the
  // encoder stays usable for the next call.
  template <class T>
  requires(!std::is_same_v<T, Interface>) Error WriteValue(const T& value) {
    return WriteValue(TypeOf<T>(), &value);
  }
  Error WriteValue(const Interface& value) { return WriteValue(TypeOf<Interface>(), &value); }
  Error WriteValue(std::nullptr_t) = delete;

  // The same for a value known only by its type description; `value` points
  // to a value of `type`, or is null ("cannot encode nil value").
  Error WriteValue(const TypeInfo& type, const void* value);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A SerialEncoder whose calls may come from several threads: each WriteValue
// holds the encoder's lock from start to end, so messages never interleave.
class StreamEncoder {
 public:
  StreamEncoder(ByteSink& sink, TypeRegistry& types, const NameRegistry& names)
      : serial_(sink, types, names) {}

  template <class T>
  requires(!std::is_same_v<T, Interface>) Error WriteValue(const T& value) {
    return WriteValue(TypeOf<T>(), &value);
  }
  Error WriteValue(const Interface& value) { return WriteValue(TypeOf<Interface>(), &value); }
  Error WriteValue(std::nullptr_t) = delete;
  Error WriteValue(const TypeInfo& type, const void* value) {
    base::MutexLock lock(mu_);
    return serial_.WriteValue(type, value);
  }

 private:
  base::Mutex mu_;
  SerialEncoder serial_ FN_GUARDED_BY(mu_);
};

}  // namespace fnrt::valuestream
