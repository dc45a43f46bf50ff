#pragma once

// Raw value stream primitives for the peer-side tools: integers, counted
// strings, messages and the definition records, written and read by hand so
// that the tools do not depend on the encoder and decoder they exercise.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fnrt/valuestream/type_ids.h"
#include "fnrt/valuestream/wire.h"

namespace peer {

using Bytes = std::vector<std::uint8_t>;
// The predefined TypeIds are the stream's own; the peer names them.
using fnrt::valuestream::kBoolId;
using fnrt::valuestream::kBytesId;
using fnrt::valuestream::kComplexId;
using fnrt::valuestream::kFloatId;
using fnrt::valuestream::kInterfaceId;
using fnrt::valuestream::kIntId;
using fnrt::valuestream::kStringId;
using fnrt::valuestream::kUintId;
using fnrt::valuestream::TypeId;

// The largest body a message may have: 2^30 - 1 bytes, the stream's own limit.
using fnrt::valuestream::kMaxMessageBody;

void AppendUint(Bytes& out, std::uint64_t value);
void AppendInt(Bytes& out, std::int64_t value);
void AppendCounted(Bytes& out, std::string_view bytes);  // count, then the bytes
// Appends one message: the body's count, then the body.
void AppendMessage(Bytes& out, std::span<const std::uint8_t> body);

// Writes one record's fields with their deltas; End() writes the closing 00.
class RecordWriter {
 public:
  explicit RecordWriter(Bytes& out) : out_(out) {}
  void Field(int number) {
    AppendUint(out_, static_cast<std::uint64_t>(number - last_));
    last_ = number;
  }
  void End() { out_.push_back(0); }

 private:
  Bytes& out_;
  int last_ = -1;
};

// The body of a definition message for a record type: -id, then a
// TypeDefinition whose StructDef carries `name` (left out when empty) and the
// fields (name, TypeId) in order.
Bytes StructDefinitionBody(TypeId id, std::string_view name,
                           const std::vector<std::pair<std::string, TypeId>>& fields);
// The body of a definition message for a list type with element type `elem`.
Bytes SliceDefinitionBody(TypeId id, std::string_view name, TypeId elem);

// Reads the integers and counted byte runs of one message body, never past
// its end. Every Read* returns false, consuming nothing usable, when the bytes
// are not there or the encoding is out of range.
class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool ReadUint(std::uint64_t& value);
  bool ReadInt(std::int64_t& value);
  // A count (at most the remaining bytes), then that many bytes.
  bool ReadCounted(std::span<const std::uint8_t>& bytes);
  bool ReadCounted(std::string_view& text);
  bool Skip(std::size_t n);

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// Finds the first message in `data`.
enum class Frame { kComplete, kNeedMore, kMalformed };
struct FrameResult {
  Frame status = Frame::kNeedMore;
  std::size_t count_size = 0;  // bytes of the count
  std::size_t total = 0;       // count_size plus the body
  std::span<const std::uint8_t> body;
};
FrameResult NextMessage(std::span<const std::uint8_t> data);

// Space-separated upper-case hex of the bytes.
std::string Hex(std::span<const std::uint8_t> bytes);
// The text as a quoted, escaped literal (printable ASCII kept, others \xNN).
std::string Quoted(std::string_view text);

inline std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace peer
