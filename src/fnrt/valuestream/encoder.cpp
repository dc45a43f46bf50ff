#include "fnrt/valuestream/encoder.h"

#include "fnrt/valuestream/internal/encode_plan.h"
#include "fnrt/valuestream/internal/value_writer.h"

namespace fnrt::valuestream {
namespace {

// Buffers that one unusually large message made bigger than this are given
// back after the call, so a connection does not keep them for its lifetime.
constexpr std::size_t kKeptBufferCapacity = 64 * 1024;

}  // namespace

struct SerialEncoder::State {
  State(ByteSink& sink, TypeRegistry& types, const NameRegistry& names) : writer(sink, types, names) {}

  ValueWriter writer;

  // Finds the value to write: pointers are followed and an interface stands
  // for its concrete value, through any number of levels.
  Error Write(const TypeInfo& given, const void* value) {
    if (value == nullptr) return FormatError("cannot encode nil value");
    const TypeInfo* type = &given;
    for (;;) {
      const TypeInfo* declared = type;
      value = FollowPointers(type, value);
      if (value == nullptr) return FormatError("cannot encode nil pointer of type " + PrintedName(*declared));
      type = &Dereferenced(*type);
      if (type->kind != Kind::kInterface) break;
      const Interface& interface = *static_cast<const Interface*>(value);
      if (interface.is_null() || interface.value() == nullptr) return FormatError("cannot encode nil value");
      type = interface.type();
      value = interface.value();
    }
    // A value of a pointer type that points to itself cannot be refused here
    // as it would elsewhere: no C++ pointer type can name itself, so every
    // pointer chain ends at a non-pointer type.
    return writer.WriteTopLevel(writer.PlanFor(*type), value);
  }
};

SerialEncoder::SerialEncoder(ByteSink& sink, TypeRegistry& types, const NameRegistry& names)
    : state_(std::make_unique<State>(sink, types, names)) {}

SerialEncoder::~SerialEncoder() = default;

Error SerialEncoder::WriteValue(const TypeInfo& type, const void* value) {
  State& s = *state_;
  s.writer.StartCall();
  Error result = s.Write(type, value);
  s.writer.EndCall(kKeptBufferCapacity);
  return result;
}

}  // namespace fnrt::valuestream
