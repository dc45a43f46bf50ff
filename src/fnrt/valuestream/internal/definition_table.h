#pragma once

// The type definitions a decoder has received on its connection, and what the
// reader needs to know about any wire TypeId: the predefined ones are known
// without a definition, the others come from the table.
//
// A peer chooses how many definitions it sends and how long their field lists
// are, so the table keeps them in a compact form that costs a small multiple
// of the bytes they took on the wire: an open-addressed index of 8 bytes a
// slot, the few integers of each kind in arrays of their own, and the names
// and fields of records encoded as variable-length integers in blocks that
// never move (so a RecordView stays valid while further definitions arrive).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "fnrt/valuestream/type_ids.h"

namespace fnrt::valuestream {

// One field of a record definition.
struct WireField {
  std::string_view name;
  TypeId id = 0;
};

// A record definition's name and fields in their stored encoding: valid for
// the life of the table (or of the process, for the predefined records).
class RecordView {
 public:
  RecordView() = default;
  // Reads the encoding that starts at `at` (see RecordWriter).
  explicit RecordView(const std::uint8_t* at);

  std::string_view name() const { return name_; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Walks the fields forward; a field far ahead is reached through the
  // marks, so any field costs at most a few steps.
  class Cursor {
   public:
    explicit Cursor(const RecordView& record);
    // Field `i` (below size()); cheapest when `i` does not go backwards.
    WireField At(std::size_t i);

   private:
    void Step();

    const RecordView* record_;
    const std::uint8_t* p_;  // the encoding of field `index_`
    std::size_t index_ = 0;
    WireField current_;  // field index_ - 1, once read
  };
  Cursor cursor() const { return Cursor(*this); }

 private:
  friend class Cursor;
  std::string_view name_;
  std::size_t count_ = 0;
  const std::uint8_t* marks_ = nullptr;   // a 4-byte offset for every kFieldsPerMark-th field
  const std::uint8_t* fields_ = nullptr;  // the fields, one after another
};

// Builds the stored encoding of one record: the name, the field count, room
// for the marks, then each field. Grows with realloc, so a large list is
// moved by remapping rather than copied.
class RecordWriter {
 public:
  RecordWriter() = default;
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;
  ~RecordWriter() { std::free(data_); }

  // Starts a record of `count` fields named `name`.
  void Begin(std::string_view name, std::size_t count);
  void AddField(std::string_view name, TypeId id);
  std::size_t size() const { return size_; }
  const std::uint8_t* data() const { return data_; }
  // Hands over the buffer, shrunk to its size; the writer starts empty.
  std::uint8_t* Release();
  void Clear() { size_ = 0; }

 private:
  std::uint8_t* Grow(std::size_t more);
  void PutVarint(std::uint64_t v);

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t fields_start_ = 0;
  std::size_t marks_start_ = 0;
  std::size_t added_ = 0;
};

// What one received definition says. Every kind the definition set is kept
// (a peer may set several); readers consult them in the order they need.
struct ReceivedType {
  bool array = false;
  bool slice = false;
  bool record = false;
  bool map = false;
  bool encoder = false;
  bool binary_marshaler = false;
  bool text_marshaler = false;
  TypeId array_elem = 0;
  std::int64_t array_len = 0;
  TypeId slice_elem = 0;
  TypeId map_key = 0;
  TypeId map_elem = 0;
  RecordView fields;  // record only
};

class DefinitionTable {
 public:
  DefinitionTable();
  ~DefinitionTable();
  DefinitionTable(const DefinitionTable&) = delete;
  DefinitionTable& operator=(const DefinitionTable&) = delete;

  // The definition received for `id`, if any. Entries are never replaced or
  // removed, so the answer for an id, once given, stays the same.
  std::optional<ReceivedType> Find(TypeId id) const;
  bool Contains(TypeId id) const { return SlotOf(id) != nullptr; }
  // How many definitions the table holds: it grows with every one stored, so
  // a result that depends on the table stays valid while this stays the same.
  std::size_t size() const { return size_; }

  // Stores a definition for an id not yet in the table; `record` (when
  // definition.record) holds the encoding of its name and fields. False,
  // storing nothing, when the table already holds 2^28 definitions of the
  // kind.
  bool Insert(TypeId id, const ReceivedType& definition, RecordWriter& record);

 private:
  struct Slot {
    TypeId id;          // 0: empty (peers define ids from 64 up)
    std::uint32_t ref;  // kind in the top 4 bits, index into its array below
  };
  struct Array {
    TypeId elem;
    std::int64_t len;
  };
  struct Map {
    TypeId key;
    TypeId elem;
  };
  struct Several {
    ReceivedType type;
  };

  const Slot* SlotOf(TypeId id) const;
  std::size_t Home(TypeId id) const;
  void GrowIndex();
  const std::uint8_t* StoreRecord(RecordWriter& record);

  std::vector<Slot> slots_;  // a power of two long, at most 3/4 full
  std::size_t size_ = 0;
  std::uint64_t seed_;
  std::vector<TypeId> slices_;
  std::vector<Map> maps_;
  std::vector<Array> arrays_;
  std::vector<const std::uint8_t*> records_;
  std::vector<Several> several_;
  // Small records share blocks; a large one keeps the block it was built in.
  std::vector<std::unique_ptr<std::uint8_t, void (*)(void*)>> blocks_;
  std::size_t block_used_ = 0;
  std::size_t block_size_ = 0;
};

// The layout of a predefined record (TypeIds 16 to 21, 23 and 24), or none.
std::optional<RecordView> PredefinedRecordLayout(TypeId id);

// What a wire TypeId stands for when a record is wanted.
struct RecordLayout {
  enum class Status { kRecord, kNotRecord, kUnknown } status;
  RecordView layout;      // kRecord only
  bool received = false;  // defined on the stream rather than predefined
};
RecordLayout FindRecordLayout(const DefinitionTable& table, TypeId id);

// The element TypeId of a sequence type (a received SliceDef, or the
// predefined list of FieldDef); false when `id` is not a sequence.
bool SequenceElement(const DefinitionTable& table, TypeId id, TypeId& element);

// How a value of a wire type is skipped. A received definition is consulted in
// member order, so the first kind it sets decides.
enum class WireShape : std::uint8_t {
  kUint,     // bool, int, uint, float: one unsigned integer
  kComplex,  // two unsigned integers
  kCounted,  // bytes, string: a count and that many bytes
  kInterface,
  kRecord,
  kSequence,
  kArray,
  kMap,
  kSelfEncoded,
  kUndefined,  // neither a skippable predefined TypeId nor received
  kNoKind,     // received, but with none of its kinds set
};
struct WireType {
  WireShape shape = WireShape::kUndefined;
  ReceivedType definition;              // for received types
  const char* self_encoding_name = "";  // kSelfEncoded: the kind's name in error texts
};
WireType ShapeOf(const DefinitionTable& table, TypeId id);

}  // namespace fnrt::valuestream
