/*
 * Turns a stream of counted messages, fed in pieces of any size, into lines that set the raw bytes
 * beside what they mean. Feed gathers bytes until a message is whole and passes it to Message,
 * which either records a type definition or has a ValueAnnotator walk a value by the definitions
 * recorded so far. A definition must therefore come before the values that use it. Decoding first
 * collects notes, each a byte range with a depth and a text, and EmitNote prints them afterwards,
 * so a message that fails part way still shows what was read.
 */
#include "peer/annotator.h"

#include <bit>
#include <cstdio>
#include <cstring>

namespace peer {
namespace {

// Nested values deeper than this are not followed: a definition may refer to
// itself, and a hostile stream must not run the annotator out of stack.
constexpr int kMaxNesting = 32;
// Bytes per line of hex; longer parts wrap onto lines of their own.
constexpr std::size_t kHexBytesPerLine = 10;
// Three columns for each of ten bytes plus two make 32; EmitNote pads a note's first line to at
// least 34 characters before the text.
constexpr std::size_t kHexColumn = kHexBytesPerLine * 3 + 2;

// An empty result means the id is not predefined; TypeName and Message then turn to the
// definitions.
std::string PredefinedName(TypeId id) {
  switch (id) {
    case kBoolId:
      return "bool";
    case kIntId:
      return "int";
    case kUintId:
      return "uint";
    case kFloatId:
      return "float";
    case kBytesId:
      return "bytes";
    case kStringId:
      return "string";
    case kComplexId:
      return "complex";
    case kInterfaceId:
      return "interface";
    default:
      return "";
  }
}

// The bytes of the double arrive in reverse order inside an unsigned integer, so the lowest byte
// moves to the top: 0xF03F becomes 0x3FF0000000000000, which is 1.0.
double FloatFromWire(std::uint64_t reversed) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | ((reversed >> (8 * i)) & 0xFF);
  return std::bit_cast<double>(bits);
}

std::string FloatText(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Walks one value along its type and notes each part as it is read. A method that fails returns
// false and its callers pass that up, so the first failure ends the walk and leaves its text in
// `failure`. `depth` only sets the indentation, while `nesting` counts levels against kMaxNesting.
// The reader, definitions and notes are held by reference and must outlive the object.
class ValueAnnotator {
 public:
  ValueAnnotator(WireReader& in, const std::map<TypeId, Definition>& definitions, Notes& notes)
      : in_(in), definitions_(definitions), notes_(notes) {}

  // Sets where the next note's bytes begin. Message calls it once the TypeId has been read, which
  // keeps those bytes out of the first note.
  void SetMark() { mark_ = in_.position(); }

  // The value of a message whose TypeId has been read.
  bool TopLevel(TypeId id) {
    const Definition* definition = Find(id);
    if (definition != nullptr && definition->kind == DefinitionKind::kStruct) {
      return Record(*definition, 0, 0);
    }
    if (definition == nullptr && PredefinedName(id).empty()) {
      return Fail("TypeId " + std::to_string(id) + " is not defined");
    }
    // Only non-record values carry this zero; for a record the first field delta stands in its
    // place.
    std::uint64_t zero = 0;
    if (!in_.ReadUint(zero) || zero != 0) return Fail("a value of a non-record type must begin with 00");
    Note(0, "singleton");
    return Value(id, "value", 0, 0);
  }

  std::string failure;

 private:
  const Definition* Find(TypeId id) const {
    const auto found = definitions_.find(id);
    return found == definitions_.end() ? nullptr : &found->second;
  }

  std::string TypeName(TypeId id) const {
    std::string name = PredefinedName(id);
    if (!name.empty()) return name;
    const Definition* definition = Find(id);
    if (definition == nullptr) return "TypeId " + std::to_string(id);
    if (!definition->name.empty()) return definition->name;
    return std::string(KindName(definition->kind)) + " " + std::to_string(id);
  }

  // Each field is given as a step from the one before, counting from -1: deltas 1 and 2 select
  // fields 0 and 2, and field 1 is absent. A delta of 0 ends the record, and so does the end of
  // the body between two fields.
  bool Record(const Definition& definition, int depth, int nesting) {
    int field = -1;
    for (;;) {
      // Marked ahead of the delta, so that the delta's bytes fall into the same note as the start
      // of the field's value.
      SetMark();
      if (in_.at_end()) return true;
      std::uint64_t delta = 0;
      if (!in_.ReadUint(delta)) return Fail("bad field delta");
      if (delta == 0) {
        Note(depth, "end of " + TypeName(definition.id));
        return true;
      }
      // Checked before the cast to int, so a huge delta cannot wrap into a valid index. With 3
      // fields and `field` at 0, two are left: delta 2 passes, 3 fails.
      if (delta > definition.fields.size() - static_cast<std::size_t>(field + 1)) {
        return Fail("field number out of bounds");
      }
      field += static_cast<int>(delta);
      const FieldDefinition& wire = definition.fields[static_cast<std::size_t>(field)];
      if (!Value(wire.id, wire.name, depth, nesting + 1)) return false;
    }
  }

  bool Value(TypeId id, const std::string& label, int depth, int nesting) {
    if (nesting > kMaxNesting) return Fail("nested too deeply");
    std::uint64_t u = 0;
    std::int64_t i = 0;
    std::string_view text;
    switch (id) {
      case kBoolId:
        if (!in_.ReadUint(u)) return Fail("bad bool");
        return Note(depth, label + " = " + (u != 0 ? "true" : "false"));
      case kIntId:
        if (!in_.ReadInt(i)) return Fail("bad int");
        return Note(depth, label + " = " + std::to_string(i));
      case kUintId:
        if (!in_.ReadUint(u)) return Fail("bad uint");
        return Note(depth, label + " = " + std::to_string(u));
      case kFloatId:
        if (!in_.ReadUint(u)) return Fail("bad float");
        return Note(depth, label + " = " + FloatText(FloatFromWire(u)));
      case kComplexId: {
        std::uint64_t im = 0;
        if (!in_.ReadUint(u) || !in_.ReadUint(im)) return Fail("bad complex");
        return Note(depth,
                    label + " = (" + FloatText(FloatFromWire(u)) + ", " + FloatText(FloatFromWire(im)) + ")");
      }
      case kBytesId:
        if (!in_.ReadCounted(text)) return Fail("bad byte count");
        return Note(depth, label + " = " + std::to_string(text.size()) + " bytes " + Quoted(text));
      case kStringId:
        if (!in_.ReadCounted(text)) return Fail("bad string length");
        return Note(depth, label + " = " + Quoted(text));
      case kInterfaceId:
        return Interface(label, depth);
      default:
        break;
    }
    const Definition* definition = Find(id);
    if (definition == nullptr) return Fail(label + ": TypeId " + std::to_string(id) + " is not defined");
    switch (definition->kind) {
      case DefinitionKind::kStruct:
        // Nothing of the struct itself has been read yet: the note covers the delta that led here,
        // or no bytes at all for an element, key or map value.
        Note(depth, label + ": " + TypeName(id));
        return Record(*definition, depth + 1, nesting);
      case DefinitionKind::kSlice:
      case DefinitionKind::kArray: {
        // A count above the number of bytes left is refused before the loop, so a few bytes cannot
        // ask for billions of rounds.
        if (!in_.ReadUint(u) || u > in_.remaining()) return Fail("bad element count");
        Note(depth, label + ": " + TypeName(id) + ", " + std::to_string(u) + " elements");
        for (std::uint64_t e = 0; e < u; ++e) {
          SetMark();
          if (!Value(definition->elem, "[" + std::to_string(e) + "]", depth + 1, nesting + 1)) return false;
        }
        return true;
      }
      case DefinitionKind::kMap: {
        if (!in_.ReadUint(u) || u > in_.remaining()) return Fail("bad entry count");
        Note(depth, label + ": " + TypeName(id) + ", " + std::to_string(u) + " entries");
        for (std::uint64_t e = 0; e < u; ++e) {
          SetMark();
          if (!Value(definition->key, "key " + std::to_string(e), depth + 1, nesting + 1)) return false;
          SetMark();
          if (!Value(definition->elem, "value " + std::to_string(e), depth + 1, nesting + 1)) return false;
        }
        return true;
      }
      case DefinitionKind::kEncoder:
      case DefinitionKind::kBinaryMarshaler:
      case DefinitionKind::kTextMarshaler:
        // The content of these kinds is not decoded; its byte count is enough to step over it.
        if (!in_.ReadCounted(text)) return Fail("bad encoded length");
        return Note(depth, label + " = " + std::to_string(text.size()) + " encoded bytes");
      case DefinitionKind::kNone:
        break;
    }
    return Fail(label + ": TypeId " + std::to_string(id) + " has no kind");
  }

  // Steps over the held value by its byte count without decoding it, so no nesting level is passed
  // in. An empty name means nil, and then neither a TypeId nor data is read.
  bool Interface(const std::string& label, int depth) {
    std::string_view name;
    if (!in_.ReadCounted(name)) return Fail("bad interface name");
    if (name.empty()) return Note(depth, label + " = nil interface");
    std::int64_t id = 0;
    std::string_view data;
    if (!in_.ReadInt(id) || !in_.ReadCounted(data)) return Fail("bad interface value");
    return Note(depth, label + " = interface holding " + Quoted(name) + " (TypeId " + std::to_string(id) +
                           "), " + std::to_string(data.size()) + " bytes");
  }

  // Gives the bytes from the mark to the reader's position to one note, then moves the mark up so
  // that the next note does not claim them again. It returns true so that a case can end with it.
  bool Note(int depth, std::string text) {
    notes_.push_back({mark_, in_.position(), depth, std::move(text)});
    mark_ = in_.position();
    return true;
  }

  // Adds no note, so the bytes of the read that failed turn up under "not read" in Message.
  bool Fail(std::string why) {
    failure = std::move(why);
    return false;
  }

  WireReader& in_;
  const std::map<TypeId, Definition>& definitions_;
  Notes& notes_;
  std::size_t mark_ = 0;
};

// "  <hex>  <indent><text>", with long hex wrapped onto following lines.
void EmitNote(std::span<const std::uint8_t> bytes, int depth, const std::string& text,
              std::vector<std::string>& lines) {
  std::size_t at = 0;
  bool first = true;
  // Runs at least once, so a note without bytes still gets its line of text. A note of 25 bytes
  // takes lines of 10, 10 and 5, with the text on the first.
  do {
    const std::size_t n = std::min(kHexBytesPerLine, bytes.size() - at);
    std::string line = "  " + Hex(bytes.subspan(at, n));
    if (first) {
      line.resize(std::max(line.size() + 2, kHexColumn + 2), ' ');
      line += std::string(static_cast<std::size_t>(depth) * 2, ' ') + text;
    }
    lines.push_back(std::move(line));
    at += n;
    first = false;
  } while (at < bytes.size());
}

}  // namespace

// An incomplete message stays in pending_ for the next call, so one call may return lines for
// several messages or for none.
std::vector<std::string> StreamAnnotator::Feed(std::span<const std::uint8_t> bytes) {
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  std::vector<std::string> lines;
  std::size_t begin = 0;
  for (;;) {
    const FrameResult frame = NextMessage(std::span(pending_).subspan(begin));
    if (frame.status == Frame::kNeedMore) break;
    if (frame.status == Frame::kMalformed) {
      lines.push_back(direction_ + ": malformed message count: " + Hex(std::span(pending_).subspan(begin)));
      // Without a readable count there is no telling where the next message begins, so all that is
      // pending is dropped and the next call starts with its own bytes.
      begin = pending_.size();
      break;
    }
    Message(frame, std::span(pending_).subspan(begin, frame.total), lines);
    begin += frame.total;
  }
  // Erased only after the loop, because the spans handed to Message point into pending_.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(begin));
  return lines;
}

// For the end of the stream: reports a message that was cut off. The definitions and the message
// number are kept.
std::vector<std::string> StreamAnnotator::Finish() {
  std::vector<std::string> lines;
  if (!pending_.empty()) lines.push_back(direction_ + ": incomplete message: " + Hex(pending_));
  pending_.clear();
  return lines;
}

void StreamAnnotator::Message(const FrameResult& frame, std::span<const std::uint8_t> message,
                              std::vector<std::string>& lines) {
  ++messages_;
  const std::span<const std::uint8_t> body = frame.body;
  WireReader in(body);
  std::int64_t type_id = 0;
  const bool has_id = in.ReadInt(type_id);
  const std::size_t id_size = in.position();
  std::string heading =
      direction_ + " message " + std::to_string(messages_) + ": count " + std::to_string(body.size());
  if (!has_id) {
    lines.push_back(heading + ", no TypeId");
    EmitNote(message, 0, "unreadable", lines);
    return;
  }
  // The sign separates the two sorts of message: -65 defines type 65, and 65 carries a value of
  // it.
  const bool is_definition = type_id < 0;
  const TypeId id = static_cast<TypeId>(is_definition ? -type_id : type_id);
  Notes notes;
  std::string failure;
  std::string what;
  if (is_definition) {
    Definition definition;
    if (ReadDefinition(in, definition, &notes, 1, failure)) {
      what = std::string(KindName(definition.kind)) +
             (definition.name.empty() ? std::string(" without a name") : " " + Quoted(definition.name));
      if (!definition.fields.empty() || definition.kind == DefinitionKind::kStruct) {
        what += " with " + std::to_string(definition.fields.size()) + " fields";
      }
      // A repeated id is reported, but emplace keeps the first definition, and later values are
      // still read by that one.
      if (definitions_.contains(id)) failure = "TypeId " + std::to_string(id) + " was defined before";
      definitions_.emplace(id, std::move(definition));
    }
    heading +=
        ", TypeId " + std::to_string(type_id) + ": definition of TypeId " + std::to_string(id) + ", " + what;
  } else {
    const auto found = definitions_.find(id);
    const std::string name = PredefinedName(id).empty()
                                 ? (found == definitions_.end() ? "undefined" : found->second.name)
                                 : PredefinedName(id);
    heading +=
        ", TypeId " + std::to_string(type_id) + ": value of " + (name.empty() ? "an unnamed type" : name);
    ValueAnnotator values(in, definitions_, notes);
    values.SetMark();
    if (!values.TopLevel(id)) failure = values.failure;
  }
  lines.push_back(heading);
  EmitNote(message.first(frame.count_size), 0, "count " + std::to_string(body.size()), lines);
  EmitNote(body.first(id_size), 0,
           "TypeId " + std::to_string(type_id) + (is_definition ? " (definition)" : " (value)"), lines);
  std::size_t shown = id_size;
  for (const Note& note : notes) {
    // ReadDefinition was given depth 1 to start from, while values start at 0 and are moved in by
    // one here.
    EmitNote(body.subspan(note.begin, note.end - note.begin), note.depth + (is_definition ? 0 : 1), note.text,
             lines);
    shown = note.end;
  }
  if (!failure.empty()) {
    lines.push_back("  malformed: " + failure);
  }
  // Shows what lies past the last note, be it the rest after a failure or bytes left over behind a
  // complete value.
  if (shown < body.size()) EmitNote(body.subspan(shown), 1, "not read", lines);
}

}  // namespace peer
