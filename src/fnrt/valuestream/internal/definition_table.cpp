/*
 * Keeps received type definitions in compact form and answers what a TypeId means. RecordWriter
 * encodes a record as variable-length integers and text, with a table of offsets ahead of its
 * fields; RecordView and its Cursor decode that in place. Insert puts a definition's integers in
 * the array for its kind, then files a 32-bit ref (kind tag plus array index) under the id in a
 * linearly probed index, which Find turns back into a ReceivedType. FindRecordLayout,
 * SequenceElement and ShapeOf check predefined ids before asking the table.
 */
#include "fnrt/valuestream/internal/definition_table.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>

namespace fnrt::valuestream {
namespace {

constexpr std::size_t kFieldsPerMark = 16;
constexpr std::size_t kMarkBytes = 4;
// Records at least this long keep the buffer they were built in; shorter
// ones are copied into shared blocks, the first of kFirstBlockBytes, each
// next one twice the last up to kBlockBytes: a connection whose peer defines
// a few small records holds a few hundred bytes for them.
constexpr std::size_t kOwnBlockBytes = 4096;
constexpr std::size_t kFirstBlockBytes = 512;
constexpr std::size_t kBlockBytes = 64 * 1024;

enum Tag : std::uint32_t {
  kTagNone,
  kTagSlice,
  kTagMap,
  kTagArray,
  kTagRecord,
  kTagEncoder,
  kTagBinaryMarshaler,
  kTagTextMarshaler,
  kTagSeveral,
};
// Tags run from 0 to 8 and fit the top 4 bits, leaving 28 bits of index: the slice at index 5 is
// stored as 0x10000005.
constexpr int kTagShift = 28;
constexpr std::uint32_t kIndexMask = (std::uint32_t{1} << kTagShift) - 1;

// Seven bits a byte, lowest first, with the high bit set on all but the last: 0xAC 0x02 gives 44 +
// 2 * 128 = 300. The last byte is the only end marker, so p must point at a number PutVarint
// wrote.
std::uint64_t GetVarint(const std::uint8_t*& p) {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const std::uint8_t b = *p++;
    v |= std::uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return v;
  }
}

// Folds the sign into the lowest bit so that small negative ids stay short too: 1 becomes 2, -1
// becomes 1 and 64 becomes 128.
std::uint32_t ZigZag(TypeId id) {
  return (static_cast<std::uint32_t>(id) << 1) ^ static_cast<std::uint32_t>(id >> 31);
}
TypeId UnZigZag(std::uint64_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return static_cast<TypeId>((u >> 1) ^ (~(u & 1) + 1));
}

// Each step can be undone (a xor with a shift, a multiplication by an odd number), so distinct
// inputs keep distinct results; the shifts bring high bits down to the low ones that Home keeps.
std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// A seed per process, so that a peer cannot choose ids that all land in one
// place of the index.
std::uint64_t ProcessSeed() {
  static const std::uint64_t seed = [] {
    std::uint64_t s = 0x9E3779B97F4A7C15ULL;
    if (getrandom(&s, sizeof s, GRND_NONBLOCK) != sizeof s) s ^= reinterpret_cast<std::uintptr_t>(&s);
    return s;
  }();
  return seed;
}

}  // namespace

// ---- RecordView

RecordView::RecordView(const std::uint8_t* at) {
  const std::uint8_t* p = at;
  const std::size_t name_length = GetVarint(p);
  name_ = std::string_view(reinterpret_cast<const char*>(p), name_length);
  p += name_length;
  count_ = GetVarint(p);
  marks_ = p;
  // One mark per started group of 16: 17 fields have 2 marks, so the fields begin 8 bytes after
  // marks_.
  fields_ = p + (count_ + kFieldsPerMark - 1) / kFieldsPerMark * kMarkBytes;
}

// The cursor keeps a pointer to the view, which must therefore outlive it.
RecordView::Cursor::Cursor(const RecordView& record) : record_(&record), p_(record.fields_) {}

void RecordView::Cursor::Step() {
  const std::size_t length = GetVarint(p_);
  current_.name = std::string_view(reinterpret_cast<const char*>(p_), length);
  p_ += length;
  current_.id = UnZigZag(GetVarint(p_));
  ++index_;
}

WireField RecordView::Cursor::At(std::size_t i) {
  // A target before the last field read, or at least 16 past the next one, is reached from the
  // mark of its group. With index_ 5 and i 40, mark 2 sets index_ to 32 and nine steps read fields
  // 32 to 40. When i + 1 equals index_, current_ already holds the answer and no step runs.
  if (i + 1 < index_ || i >= index_ + kFieldsPerMark) {
    const std::size_t mark = i / kFieldsPerMark;
    std::uint32_t offset = 0;
    // Copied out because marks follow variable-length data and may be unaligned.
    std::memcpy(&offset, record_->marks_ + mark * kMarkBytes, sizeof offset);
    p_ = record_->fields_ + offset;
    index_ = mark * kFieldsPerMark;
  }
  while (index_ <= i) Step();
  return current_;
}

// ---- RecordWriter

std::uint8_t* RecordWriter::Grow(std::size_t more) {
  // Growing may move the buffer and leave earlier pointers into it stale, which is why positions
  // are kept as offsets.
  if (size_ + more > capacity_) {
    std::size_t capacity = capacity_ < 64 ? 64 : 2 * capacity_;
    if (capacity < size_ + more) capacity = size_ + more;
    auto* grown = static_cast<std::uint8_t*>(std::realloc(data_, capacity));
    // A failed realloc leaves the old buffer alone, and data_ still owns it for the destructor.
    if (grown == nullptr) throw std::bad_alloc();
    data_ = grown;
    capacity_ = capacity;
  }
  std::uint8_t* at = data_ + size_;
  size_ += more;
  return at;
}

void RecordWriter::PutVarint(std::uint64_t v) {
  std::uint8_t bytes[10];
  std::size_t n = 0;
  do {
    bytes[n] = static_cast<std::uint8_t>(v & 0x7F);
    v >>= 7;
    if (v != 0) bytes[n] |= 0x80;
    ++n;
  } while (v != 0);
  std::memcpy(Grow(n), bytes, n);
}

// The count fixes the room for marks in front of the fields, so exactly that many AddField calls
// must follow. Any earlier content is overwritten from offset 0.
void RecordWriter::Begin(std::string_view name, std::size_t count) {
  size_ = 0;
  PutVarint(name.size());
  if (!name.empty()) std::memcpy(Grow(name.size()), name.data(), name.size());
  PutVarint(count);
  marks_start_ = size_;
  const std::size_t marks = (count + kFieldsPerMark - 1) / kFieldsPerMark * kMarkBytes;
  if (marks > 0) std::memset(Grow(marks), 0, marks);
  fields_start_ = size_;
  added_ = 0;
}

void RecordWriter::AddField(std::string_view name, TypeId id) {
  // Fields 0, 16, 32 and so on record their offset from the first field, not from the buffer, so
  // marks stay right when the encoding is copied elsewhere.
  if (added_ % kFieldsPerMark == 0) {
    const auto offset = static_cast<std::uint32_t>(size_ - fields_start_);
    std::memcpy(data_ + marks_start_ + added_ / kFieldsPerMark * kMarkBytes, &offset, sizeof offset);
  }
  PutVarint(name.size());
  if (!name.empty()) std::memcpy(Grow(name.size()), name.data(), name.size());
  PutVarint(ZigZag(id));
  ++added_;
}

std::uint8_t* RecordWriter::Release() {
  std::uint8_t* data = data_;
  // Never asks for size 0, for which realloc may free the buffer and return null. If shrinking
  // fails, the old buffer is still valid and is handed over as it is.
  if (auto* shrunk = static_cast<std::uint8_t*>(std::realloc(data_, size_ == 0 ? 1 : size_))) data = shrunk;
  data_ = nullptr;
  size_ = capacity_ = 0;
  return data;
}

// ---- DefinitionTable

DefinitionTable::DefinitionTable() : seed_(ProcessSeed() ^ reinterpret_cast<std::uintptr_t>(this)) {}
DefinitionTable::~DefinitionTable() = default;

std::size_t DefinitionTable::Home(TypeId id) const {
  // The mask works as a modulus only because slots_.size() is a power of two, and the index must
  // not be empty.
  return static_cast<std::size_t>(Mix(static_cast<std::uint32_t>(id) ^ seed_)) & (slots_.size() - 1);
}

const DefinitionTable::Slot* DefinitionTable::SlotOf(TypeId id) const {
  if (slots_.empty() || id == 0) return nullptr;
  // Probing ends because the load limit leaves some slots empty; as entries are never removed, the
  // first empty slot proves the id absent.
  for (std::size_t i = Home(id);; i = (i + 1) & (slots_.size() - 1)) {
    const Slot& slot = slots_[i];
    if (slot.id == id) return &slot;
    if (slot.id == 0) return nullptr;
  }
}

void DefinitionTable::GrowIndex() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 16 : 2 * old.size(), Slot{0, 0});
  for (const Slot& slot : old) {
    if (slot.id == 0) continue;
    // The mask has changed, so each id needs a new home; its ref still holds, as the kind arrays
    // are untouched.
    std::size_t i = Home(slot.id);
    while (slots_[i].id != 0) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = slot;
  }
}

const std::uint8_t* DefinitionTable::StoreRecord(RecordWriter& record) {
  static const std::uint8_t kEmptyRecord[] = {0, 0};  // no name, no fields
  if (record.size() == 2 && record.data()[0] == 0 && record.data()[1] == 0) return kEmptyRecord;
  if (record.size() >= kOwnBlockBytes) {
    std::uint8_t* own = record.Release();
    blocks_.emplace_back(own, &std::free);
    return own;
  }
  if (block_used_ + record.size() > block_size_) {
    const std::size_t size =
        std::max(record.size(), block_size_ == 0 ? kFirstBlockBytes : std::min(2 * block_size_, kBlockBytes));
    auto* block = static_cast<std::uint8_t*>(std::malloc(size));
    if (block == nullptr) throw std::bad_alloc();
    blocks_.emplace_back(block, &std::free);
    block_used_ = 0;
    block_size_ = size;
  }
  std::uint8_t* at = blocks_.back().get() + block_used_;
  std::memcpy(at, record.data(), record.size());
  block_used_ += record.size();
  record.Clear();
  return at;
}

bool DefinitionTable::Insert(TypeId id, const ReceivedType& def, RecordWriter& record) {
  const int kinds =
      def.array + def.slice + def.record + def.map + def.encoder + def.binary_marshaler + def.text_marshaler;
  std::uint32_t tag = kTagNone;
  std::size_t index = 0;
  const std::size_t full = std::size_t{kIndexMask} + 1;
  // Checked before anything is stored, so that a refusal leaves the table unchanged; the largest
  // index that fits is 2^28 - 1.
  if ((kinds > 1 && several_.size() == full) || (def.slice && slices_.size() == full) ||
      (def.map && maps_.size() == full) || (def.array && arrays_.size() == full) ||
      (def.record && records_.size() == full)) {
    return false;
  }
  if (kinds > 1) {
    ReceivedType kept = def;
    if (def.record) kept.fields = RecordView(StoreRecord(record));
    tag = kTagSeveral;
    index = several_.size();
    several_.push_back(Several{kept});
  } else if (def.slice) {
    tag = kTagSlice;
    index = slices_.size();
    slices_.push_back(def.slice_elem);
  } else if (def.map) {
    tag = kTagMap;
    index = maps_.size();
    maps_.push_back(Map{def.map_key, def.map_elem});
  } else if (def.array) {
    tag = kTagArray;
    index = arrays_.size();
    arrays_.push_back(Array{def.array_elem, def.array_len});
  } else if (def.record) {
    tag = kTagRecord;
    index = records_.size();
    records_.push_back(StoreRecord(record));
  } else if (def.encoder) {
    tag = kTagEncoder;
  } else if (def.binary_marshaler) {
    tag = kTagBinaryMarshaler;
  } else if (def.text_marshaler) {
    tag = kTagTextMarshaler;
  }
  // Keeps the index at most 3/4 full: with 16 slots the twelfth entry still fits (48 > 48 is
  // false) and the thirteenth doubles it. An empty index gets its first 16 slots here, before Home
  // needs them.
  if ((size_ + 1) * 4 > slots_.size() * 3) GrowIndex();
  std::size_t i = Home(id);
  while (slots_[i].id != 0) i = (i + 1) & (slots_.size() - 1);
  slots_[i] = Slot{id, (tag << kTagShift) | static_cast<std::uint32_t>(index)};
  ++size_;
  return true;
}

std::optional<ReceivedType> DefinitionTable::Find(TypeId id) const {
  const Slot* slot = SlotOf(id);
  if (slot == nullptr) return std::nullopt;
  const std::size_t index = slot->ref & kIndexMask;
  ReceivedType def;
  switch (slot->ref >> kTagShift) {
    case kTagSlice:
      def.slice = true;
      def.slice_elem = slices_[index];
      break;
    case kTagMap:
      def.map = true;
      def.map_key = maps_[index].key;
      def.map_elem = maps_[index].elem;
      break;
    case kTagArray:
      def.array = true;
      def.array_elem = arrays_[index].elem;
      def.array_len = arrays_[index].len;
      break;
    case kTagRecord:
      def.record = true;
      def.fields = RecordView(records_[index]);
      break;
    case kTagEncoder:
      def.encoder = true;
      break;
    case kTagBinaryMarshaler:
      def.binary_marshaler = true;
      break;
    case kTagTextMarshaler:
      def.text_marshaler = true;
      break;
    case kTagSeveral:
      def = several_[index].type;
      break;
    // With kTagNone the definition was received but set no kind: the empty ReceivedType, unlike
    // nullopt, lets ShapeOf report kNoKind.
    default:
      break;
  }
  return def;
}

// ---- what a wire TypeId stands for

std::optional<RecordView> PredefinedRecordLayout(TypeId id) {
  struct Layouts {
    std::uint8_t* by_id[kEncoderDefId + 1] = {};
  };
  static const Layouts layouts = [] {
    Layouts made;
    const auto add = [&](TypeId at, std::string_view name,
                         std::initializer_list<std::pair<std::string_view, TypeId>> fields) {
      RecordWriter writer;
      writer.Begin(name, fields.size());
      for (const auto& [field, type] : fields) writer.AddField(field, type);
      made.by_id[at] = writer.Release();  // kept for the life of the process
    };
    // The order of fields here gives their field numbers and matches the cases in ReadDefinition:
    // StructDef is third, hence field 2.
    add(kTypeDefinitionId, "TypeDefinition",
        {{"ArrayDef", kArrayDefId},
         {"SliceDef", kSliceDefId},
         {"StructDef", kStructDefId},
         {"MapDef", kMapDefId},
         {"EncoderDef", kEncoderDefId},
         {"BinaryMarshalerDef", kEncoderDefId},
         {"TextMarshalerDef", kEncoderDefId}});
    add(kArrayDefId, "ArrayDef", {{"CommonDef", kCommonDefId}, {"Elem", kIntId}, {"Len", kIntId}});
    add(kCommonDefId, "CommonDef", {{"Name", kStringId}, {"Id", kIntId}});
    add(kSliceDefId, "SliceDef", {{"CommonDef", kCommonDefId}, {"Elem", kIntId}});
    add(kStructDefId, "StructDef", {{"CommonDef", kCommonDefId}, {"Field", kFieldDefListId}});
    add(kFieldDefId, "FieldDef", {{"Name", kStringId}, {"Id", kIntId}});
    add(kMapDefId, "MapDef", {{"CommonDef", kCommonDefId}, {"Key", kIntId}, {"Elem", kIntId}});
    add(kEncoderDefId, "EncoderDef", {{"CommonDef", kCommonDefId}});
    return made;
  }();
  // Only ids given a layout above are listed, so a null entry of by_id is never decoded.
  switch (id) {
    case kTypeDefinitionId:
    case kArrayDefId:
    case kCommonDefId:
    case kSliceDefId:
    case kStructDefId:
    case kFieldDefId:
    case kMapDefId:
    case kEncoderDefId:
      return RecordView(layouts.by_id[id]);
    default:
      return std::nullopt;
  }
}

// For a received definition the record flag alone decides: one that sets both slice and record
// counts as a record here, while ShapeOf calls it a sequence and SequenceElement accepts it too.
RecordLayout FindRecordLayout(const DefinitionTable& table, TypeId id) {
  if (std::optional<RecordView> layout = PredefinedRecordLayout(id))
    return {RecordLayout::Status::kRecord, *layout, false};
  if ((id >= kBoolId && id < kTypeDefinitionId) ||
      id == kFieldDefListId) {  // scalars, reserved, list of FieldDef
    return {RecordLayout::Status::kNotRecord, RecordView(), false};
  }
  if (std::optional<ReceivedType> def = table.Find(id)) {
    if (def->record) return {RecordLayout::Status::kRecord, def->fields, true};
    return {RecordLayout::Status::kNotRecord, RecordView(), false};
  }
  return {RecordLayout::Status::kUnknown, RecordView(), false};
}

// The output is written only on success. A received array does not count as a sequence unless
// slice is set as well.
bool SequenceElement(const DefinitionTable& table, TypeId id, TypeId& element) {
  if (id == kFieldDefListId) {
    element = kFieldDefId;
    return true;
  }
  const std::optional<ReceivedType> def = table.Find(id);
  if (!def || !def->slice) return false;
  element = def->slice_elem;
  return true;
}

WireType ShapeOf(const DefinitionTable& table, TypeId id) {
  switch (id) {
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId:
      return {WireShape::kUint, ReceivedType(), ""};
    case kComplexId:
      return {WireShape::kComplex, ReceivedType(), ""};
    case kBytesId:
    case kStringId:
      return {WireShape::kCounted, ReceivedType(), ""};
    case kInterfaceId:
      return {WireShape::kInterface, ReceivedType(), ""};
    default:
      break;
  }
  // Predefined ids with no case above, such as kFieldDefListId, also come here and give kUndefined
  // unless the table holds them.
  const std::optional<ReceivedType> def = table.Find(id);
  if (!def) return {WireShape::kUndefined, ReceivedType(), ""};
  if (def->array) return {WireShape::kArray, *def, ""};
  if (def->slice) return {WireShape::kSequence, *def, ""};
  if (def->record) return {WireShape::kRecord, *def, ""};
  if (def->map) return {WireShape::kMap, *def, ""};
  if (def->encoder) return {WireShape::kSelfEncoded, *def, "encoder"};
  if (def->binary_marshaler) return {WireShape::kSelfEncoded, *def, "binary marshaler"};
  if (def->text_marshaler) return {WireShape::kSelfEncoded, *def, "text marshaler"};
  return {WireShape::kNoKind, *def, ""};
}

}  // namespace fnrt::valuestream
