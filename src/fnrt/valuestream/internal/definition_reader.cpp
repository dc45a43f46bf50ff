/*
 * Decodes one definition message in a single forward pass: nested calls to one generic body walker
 * turn deltas into field numbers and hand each to a lambda. Kinds and element ids land in the
 * ReceivedType, while a record's name and fields go into the RecordWriter, whose Begin must come
 * before the first AddField. Names travel as views of the message bytes until the writer copies
 * them. The first error ends every level at once and leaves both outputs part filled.
 */
#include "fnrt/valuestream/internal/definition_reader.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fnrt/valuestream/type_definition.h"
#include "fnrt/valuestream/type_info.h"

namespace fnrt::valuestream {
namespace {

// A record body of `field_count` fields as the record reader walks it:
// deltas up to a 0 delta or the end of the message; `field` is called with
// each field number.
template <class OnField>
Error ReadBody(MessageReader& message, std::uint64_t field_count, OnField field) {
  // The largest unsigned value acts as -1, so a first delta of 1 wraps number to field 0.
  std::uint64_t number = std::numeric_limits<std::uint64_t>::max();  // before the first field
  while (message.remaining() > 0) {
    std::uint64_t delta = 0;
    if (Error error = message.ReadUint(delta)) return error;
    if (static_cast<std::int64_t>(delta) < 0) return FormatError("decode: corrupted data: negative delta");
    if (delta == 0) break;
    // Compares with the fields still left instead of adding first, so a huge delta cannot wrap
    // past the check. With field_count 7 and number 2, deltas up to 4 pass, reaching field 6;
    // before the first field the subtraction wraps to field_count itself.
    if (delta > field_count - 1 - number) return FormatError("bad data: field numbers out of bounds");
    number += delta;
    if (Error error = field(number)) return error;
  }
  return Error();
}

Error ReadTypeId(MessageReader& message, std::string_view name, TypeId& id) {
  std::int64_t v = 0;
  if (Error error = message.ReadInt(v)) return error;
  // Tested on the 64-bit value, since the cast below would silently drop high bits.
  if (v > std::numeric_limits<TypeId>::max() || v < std::numeric_limits<TypeId>::min()) {
    return PlainError("value for \"" + std::string(name) + "\" out of range");
  }
  id = static_cast<TypeId>(v);
  return Error();
}

Error ReadName(MessageReader& message, std::string_view& name) {
  std::size_t n = 0;
  bool accepted = false;
  if (Error error = message.ReadCount(n, accepted)) return error;
  if (!accepted) return FormatError("bad " + PrintedName(TypeOf<std::string>()) + " slice length: 0");
  const std::span<const std::uint8_t> bytes = message.Take(n);
  name = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return Error();
}

// CommonDef: Name, Id. Only a record's name is kept.
Error ReadCommon(MessageReader& message, std::string_view* name) {
  // Even when name is null, both fields are parsed and range-checked, to keep the message position
  // and the errors right.
  return ReadBody(message, 2, [&](std::uint64_t field) {
    std::string_view text;
    TypeId ignored = 0;
    if (field == 0) {
      if (Error error = ReadName(message, text)) return error;
      if (name != nullptr) *name = text;
      return Error();
    }
    return ReadTypeId(message, "Id", ignored);
  });
}

Error ElementsBeyondInput(std::uint64_t count) {
  return FormatError("decoding array or slice: length exceeds input size (" + std::to_string(count) +
                     " elements)");
}

// StructDef: CommonDef, Field (a list of FieldDef: Name, Id).
Error ReadStruct(MessageReader& message, RecordWriter& record) {
  std::string_view name;
  bool begun = false;
  Error error = ReadBody(message, 2, [&](std::uint64_t field) {
    if (field == 0) return ReadCommon(message, &name);
    std::uint64_t count = 0;
    if (Error e = message.ReadUint(count)) return e;
    const TypeInfo& elem = TypeOf<FieldDef>();
    if (count > kMessageBodyLimit / elem.size) {
      return FormatError(PrintedName(elem) + " slice too big: " + std::to_string(count) + " elements of " +
                         std::to_string(elem.size) + " bytes");
    }
    // Bounds the count by the bytes left before Begin reserves marks for it, so a short message
    // cannot claim a huge list.
    if (count > message.remaining()) return ElementsBeyondInput(count);
    record.Begin(name, static_cast<std::size_t>(count));
    begun = true;
    for (std::uint64_t i = 0; i < count; ++i) {
      // ReadBody accepts an exhausted message as an empty body, so without this test missing
      // elements would be added as nameless fields with id 0.
      if (message.remaining() == 0) return ElementsBeyondInput(count);
      std::string_view field_name;
      TypeId field_id = 0;
      if (Error e = ReadBody(message, 2, [&](std::uint64_t member) {
            return member == 0 ? ReadName(message, field_name) : ReadTypeId(message, "Id", field_id);
          })) {
        return e;
      }
      record.AddField(field_name, field_id);
    }
    return Error();
  });
  // When the field list is absent, the record still needs a valid encoding, with zero fields.
  if (!error && !begun) record.Begin(name, 0);
  return error;
}

}  // namespace

Error ReadDefinition(MessageReader& message, ReceivedType& out, RecordWriter& record) {
  out = ReceivedType();
  record.Clear();
  // Field numbers only rise, so one message may set several kinds, but each at most once.
  return ReadBody(message, 7, [&](std::uint64_t field) -> Error {
    switch (field) {
      case 0:  // ArrayDef: CommonDef, Elem, Len
        out.array = true;
        return ReadBody(message, 3, [&](std::uint64_t member) -> Error {
          if (member == 0) return ReadCommon(message, nullptr);
          if (member == 1) return ReadTypeId(message, "Elem", out.array_elem);
          return message.ReadInt(out.array_len);
        });
      case 1:  // SliceDef: CommonDef, Elem
        out.slice = true;
        return ReadBody(message, 2, [&](std::uint64_t member) -> Error {
          if (member == 0) return ReadCommon(message, nullptr);
          return ReadTypeId(message, "Elem", out.slice_elem);
        });
      case 2:
        out.record = true;
        return ReadStruct(message, record);
      case 3:  // MapDef: CommonDef, Key, Elem
        out.map = true;
        return ReadBody(message, 3, [&](std::uint64_t member) -> Error {
          if (member == 0) return ReadCommon(message, nullptr);
          if (member == 1) return ReadTypeId(message, "Key", out.map_key);
          return ReadTypeId(message, "Elem", out.map_elem);
        });
      // ReadBody limits field to 0 to 6, so only 4, 5 and 6 get here.
      default:  // EncoderDef, BinaryMarshalerDef, TextMarshalerDef: CommonDef
        (field == 4 ? out.encoder : field == 5 ? out.binary_marshaler : out.text_marshaler) = true;
        return ReadBody(message, 1, [&](std::uint64_t) { return ReadCommon(message, nullptr); });
    }
  });
}

}  // namespace fnrt::valuestream
