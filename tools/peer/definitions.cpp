/*
 * A type's definition is decoded as nested records, all walked by one helper, Record, which turns
 * deltas into field numbers and hands each to a lambda that reads the value. mark_ trails the
 * WireReader and shows where the bytes not yet noted begin, so each note covers what was read
 * since the one before. A failure at any depth returns false straight up through the nested calls,
 * leaving its reason in the caller's error string and the definition partly filled.
 */
#include "peer/definitions.h"

#include <string_view>

namespace peer {
namespace {

// Bounds the field lists of a definition: a longer list is not believed.
constexpr std::uint64_t kMaxDefinedFields = 4096;

class DefinitionReader {
 public:
  // The mark starts at the reader's position, not at zero, because the caller has already read the
  // TypeId from the same body.
  DefinitionReader(WireReader& in, Notes* notes, std::string& error)
      : in_(in), notes_(notes), error_(error), mark_(in.position()) {}

  bool TypeDefinition(Definition& out, int depth) {
    return Record(depth, "TypeDefinition", 7, [&](int field, int d) {
      static constexpr DefinitionKind kKinds[] = {
          DefinitionKind::kArray,        DefinitionKind::kSlice,   DefinitionKind::kStruct,
          DefinitionKind::kMap,          DefinitionKind::kEncoder, DefinitionKind::kBinaryMarshaler,
          DefinitionKind::kTextMarshaler};
      // Record passes only numbers from 0 to 6, so the index needs no check. A first delta of 3
      // gives field 2, kStruct.
      out.kind = kKinds[field];
      Note(d, KindName(out.kind));
      switch (out.kind) {
        case DefinitionKind::kArray:
          return Record(d + 1, "ArrayDef", 3, [&](int f, int dd) {
            if (f == 0) return Common(out, dd);
            return f == 1 ? TypeIdField("Elem", out.elem, dd) : IntField("Len", out.len, dd);
          });
        case DefinitionKind::kSlice:
          return Record(d + 1, "SliceDef", 2, [&](int f, int dd) {
            return f == 0 ? Common(out, dd) : TypeIdField("Elem", out.elem, dd);
          });
        case DefinitionKind::kStruct:
          return Record(d + 1, "StructDef", 2,
                        [&](int f, int dd) { return f == 0 ? Common(out, dd) : FieldList(out, dd); });
        case DefinitionKind::kMap:
          return Record(d + 1, "MapDef", 3, [&](int f, int dd) {
            if (f == 0) return Common(out, dd);
            return f == 1 ? TypeIdField("Key", out.key, dd) : TypeIdField("Elem", out.elem, dd);
          });
        default:
          // The three encoder kinds have the same layout, so they share this label in the notes;
          // out.kind still tells them apart.
          return Record(d + 1, "EncoderDef", 1, [&](int, int dd) { return Common(out, dd); });
      }
    });
  }

 private:
  // Walks one record of `field_count` fields, calling read(field, depth)
  // after each delta.
  template <typename ReadField>
  bool Record(int depth, std::string_view name, int field_count, ReadField read) {
    // Starting at -1 lets a first delta of 1 mean field 0, which keeps zero free to end the
    // record.
    int field = -1;
    for (;;) {
      // Marking before the delta is read makes the field's note include its delta byte.
      mark_ = in_.position();
      if (in_.at_end()) return true;  // a record may end with its message
      std::uint64_t delta = 0;
      if (!in_.ReadUint(delta)) return Fail("bad field delta in " + std::string(name));
      if (delta == 0) {
        Note(depth, "end of " + std::string(name));
        return true;
      }
      // Compared before the cast, so a huge delta cannot overflow `field`. With three fields and
      // field 0 just read, 2 is the largest step allowed; after the last field only the ending
      // zero is.
      if (delta > static_cast<std::uint64_t>(field_count - 1 - field)) {
        return Fail("field number out of bounds in " + std::string(name));
      }
      field += static_cast<int>(delta);
      if (!read(field, depth)) return false;
    }
  }

  bool Common(Definition& out, int depth) {
    Note(depth, "CommonDef");
    return Record(depth + 1, "CommonDef", 2, [&](int f, int d) {
      return f == 0 ? StringField("Name", out.name, d) : TypeIdField("Id", out.id, d);
    });
  }

  bool FieldList(Definition& out, int depth) {
    std::uint64_t count = 0;
    // Both bounds are checked before the loop, so a short message cannot ask for a long list: a
    // count of 50 with 10 bytes left is refused.
    if (!in_.ReadUint(count) || count > kMaxDefinedFields || count > in_.remaining()) {
      return Fail("bad field list length");
    }
    Note(depth, "Field: list of " + std::to_string(count));
    for (std::uint64_t i = 0; i < count; ++i) {
      FieldDefinition field;
      mark_ = in_.position();
      // This heading covers no bytes: its range begins and ends at the current position. The bytes
      // belong to the notes nested under it.
      Note(depth + 1, "FieldDef " + std::to_string(i));
      const bool ok = Record(depth + 2, "FieldDef", 2, [&](int f, int d) {
        return f == 0 ? StringField("Name", field.name, d) : TypeIdField("Id", field.id, d);
      });
      if (!ok) return false;
      out.fields.push_back(std::move(field));
    }
    return true;
  }

  bool StringField(std::string_view label, std::string& into, int depth) {
    std::string_view text;
    if (!in_.ReadCounted(text)) return Fail("bad " + std::string(label) + " length");
    // The view does not own its characters, so the name is copied for a Definition that outlives
    // the message.
    into.assign(text);
    Note(depth, std::string(label) + " = " + Quoted(text));
    return true;
  }

  bool TypeIdField(std::string_view label, TypeId& into, int depth) {
    std::int64_t value = 0;
    if (!in_.ReadInt(value)) return Fail("bad " + std::string(label));
    into = static_cast<TypeId>(value);
    Note(depth, std::string(label) + " = " + std::to_string(into));
    return true;
  }

  bool IntField(std::string_view label, std::int64_t& into, int depth) {
    if (!in_.ReadInt(into)) return Fail("bad " + std::string(label));
    Note(depth, std::string(label) + " = " + std::to_string(into));
    return true;
  }

  // Notes the bytes from the last mark to the current position.
  void Note(int depth, std::string text) {
    if (notes_ != nullptr) notes_->push_back({mark_, in_.position(), depth, std::move(text)});
    // The next note starts where this one ended, so ranges do not overlap.
    mark_ = in_.position();
  }

  bool Fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  WireReader& in_;
  Notes* notes_;
  std::string& error_;
  std::size_t mark_ = 0;
};

}  // namespace

bool ReadDefinition(WireReader& in, Definition& out, Notes* notes, int depth, std::string& error) {
  // `out` is not cleared first: fields are appended and members not mentioned keep their values,
  // so pass a fresh Definition. Empty input succeeds and changes nothing.
  DefinitionReader reader(in, notes, error);
  return reader.TypeDefinition(out, depth);
}

const char* KindName(DefinitionKind kind) {
  // With no default case, a compiler can warn when a new kind lacks a name here.
  switch (kind) {
    case DefinitionKind::kArray:
      return "ArrayDef";
    case DefinitionKind::kSlice:
      return "SliceDef";
    case DefinitionKind::kStruct:
      return "StructDef";
    case DefinitionKind::kMap:
      return "MapDef";
    case DefinitionKind::kEncoder:
      return "EncoderDef";
    case DefinitionKind::kBinaryMarshaler:
      return "BinaryMarshalerDef";
    case DefinitionKind::kTextMarshaler:
      return "TextMarshalerDef";
    case DefinitionKind::kNone:
      break;
  }
  return "no kind";
}

}  // namespace peer
