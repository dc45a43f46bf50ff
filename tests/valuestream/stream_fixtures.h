#pragma once

// Helpers for writing value streams by hand in tests: hex fixtures, the
// integer encodings, and definition messages built from their parts (so a
// malformed variant of a definition differs from the good one in one visible
// place). In-memory sources to read them from.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fnrt/valuestream/stream_io.h"
#include "fnrt/valuestream/type_ids.h"
#include "support/hex.h"

namespace fnrt::valuestream::testing {

using Wire = std::vector<std::uint8_t>;

using test_support::Hex;

inline Wire Cat(std::initializer_list<Wire> parts) {
  Wire out;
  for (const Wire& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Wire Uint(std::uint64_t v) {
  if (v <= 0x7F) return {static_cast<std::uint8_t>(v)};
  Wire bytes;
  while (v != 0) {
    bytes.insert(bytes.begin(), static_cast<std::uint8_t>(v & 0xFF));
    v >>= 8;
  }
  bytes.insert(bytes.begin(), static_cast<std::uint8_t>(-static_cast<int>(bytes.size())));
  return bytes;
}

inline Wire Int(std::int64_t i) {
  const std::uint64_t u =
      i < 0 ? (~static_cast<std::uint64_t>(i) << 1) | 1 : static_cast<std::uint64_t>(i) << 1;
  return Uint(u);
}

inline Wire Str(std::string_view s) { return Cat({Uint(s.size()), Wire(s.begin(), s.end())}); }

// A message: the count, then the body.
inline Wire Message(const Wire& body) { return Cat({Uint(body.size()), body}); }

// The CommonDef record: the name left out when empty.
inline Wire Common(std::string_view name, TypeId id) {
  if (name.empty()) return Cat({Hex("02"), Int(id), Hex("00")});
  return Cat({Hex("01"), Str(name), Hex("01"), Int(id), Hex("00")});
}

// The definition message of a record type.
inline Wire StructDefMessage(TypeId id, std::string_view name,
                             std::vector<std::pair<std::string, TypeId>> fields) {
  Wire body = Cat({Int(-id), Hex("03 01"), Common(name, id)});
  if (!fields.empty()) {
    body = Cat({body, Hex("01"), Uint(fields.size())});
    for (const auto& [field, type] : fields)
      body = Cat({body, Hex("01"), Str(field), Hex("01"), Int(type), Hex("00")});
  }
  return Message(Cat({body, Hex("00 00")}));
}

inline Wire SliceDefMessage(TypeId id, TypeId elem) {
  return Message(Cat({Int(-id), Hex("02 01"), Common("", id), Hex("01"), Int(elem), Hex("00 00")}));
}

inline Wire ArrayDefMessage(TypeId id, TypeId elem, std::int64_t len) {
  return Message(
      Cat({Int(-id), Hex("01 01"), Common("", id), Hex("01"), Int(elem), Hex("01"), Int(len), Hex("00 00")}));
}

inline Wire MapDefMessage(TypeId id, TypeId key, TypeId elem) {
  return Message(
      Cat({Int(-id), Hex("04 01"), Common("", id), Hex("01"), Int(key), Hex("01"), Int(elem), Hex("00 00")}));
}

// member: 4 EncoderDef, 5 BinaryMarshalerDef, 6 TextMarshalerDef.
inline Wire SelfEncodedDefMessage(TypeId id, int member) {
  return Message(Cat({Int(-id), Uint(member + 1), Hex("01"), Common("", id), Hex("00 00")}));
}

// A value message: the TypeId and the encoded value.
inline Wire ValueMessage(TypeId id, const Wire& value) { return Message(Cat({Int(id), value})); }

// Replays bytes, handing out at most `chunk` bytes per read.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(Wire bytes, std::size_t chunk = SIZE_MAX) : bytes_(std::move(bytes)), chunk_(chunk) {}
  Error Read(std::span<std::uint8_t> into, std::size_t& got) override {
    got = 0;
    if (pos_ == bytes_.size()) return EndOfStream();
    got = std::min({into.size(), bytes_.size() - pos_, chunk_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), got, into.begin());
    pos_ += got;
    return Error();
  }
  std::size_t position() const { return pos_; }

 private:
  Wire bytes_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// The bytes of a message after its count.
inline Wire BodyOf(const Wire& message) {
  const std::size_t count_length = message[0] < 0x80 ? 1 : 1 + (256 - message[0]);
  return Wire(message.begin() + static_cast<std::ptrdiff_t>(count_length), message.end());
}

// A connection's bytes as they arrive: only what has been let through is
// read, the end only once it has been let through too. A reader that must
// not wait never calls Read; one that does is told so.
class ArrivingSource : public ByteSource {
 public:
  explicit ArrivingSource(Wire bytes) : bytes_(std::move(bytes)) {}
  Error Read(std::span<std::uint8_t>, std::size_t& got) override {
    got = 0;
    ++waiting_reads_;
    return Error::Text("a waiting read");
  }
  Error ReadArrived(std::span<std::uint8_t> into, std::size_t& got) override {
    got = std::min(into.size(), arrived_ - pos_);
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), got, into.begin());
    pos_ += got;
    if (got == 0 && ended_ && into.size() > 0) return EndOfStream();
    return Error();
  }
  // Lets through the bytes up to `end` (at most all of them).
  void ArriveUpTo(std::size_t end) { arrived_ = std::max(arrived_, std::min(end, bytes_.size())); }
  // Lets the next `n` bytes through, or the end once all are: false when
  // nothing is left to let through.
  bool Arrive(std::size_t n) {
    if (arrived_ < bytes_.size()) {
      ArriveUpTo(arrived_ + n);
      return true;
    }
    if (ended_) return false;
    ended_ = true;
    return true;
  }
  int waiting_reads() const { return waiting_reads_; }
  std::size_t position() const { return pos_; }  // bytes read so far

 private:
  Wire bytes_;
  std::size_t arrived_ = 0;
  std::size_t pos_ = 0;
  bool ended_ = false;
  int waiting_reads_ = 0;
};

}  // namespace fnrt::valuestream::testing
