/*
 * Encodes and decodes the value stream by hand. The Append functions add variable-length integers
 * and counted bytes to a vector, and the definition bodies are nested records on top of them, each
 * RecordWriter tracking its own field numbers while sharing one buffer. On the way in, NextMessage
 * cuts a complete message out of the received bytes and a WireReader walks its body; both hand out
 * views into the caller's bytes, which must outlive them.
 */
#include "peer/wire.h"

#include <cstdio>

namespace peer {

// Values up to 127 take one byte. Larger ones take the negated byte count and then the bytes,
// highest first, without leading zeros: 256 becomes FE 01 00.
void AppendUint(Bytes& out, std::uint64_t value) {
  if (value <= 0x7F) {
    out.push_back(static_cast<std::uint8_t>(value));
    return;
  }
  std::uint8_t be[8];
  int n = 0;
  for (std::uint64_t v = value; v != 0; v >>= 8) be[n++] = static_cast<std::uint8_t>(v);
  out.push_back(static_cast<std::uint8_t>(-n));
  while (n > 0) out.push_back(be[--n]);
}

// Moves the sign into bit 0 so that small negative values stay short: 3 is written as 6 and -3 as
// 5. Complementing instead of negating also covers the lowest int64 value.
void AppendInt(Bytes& out, std::int64_t value) {
  const auto bits = static_cast<std::uint64_t>(value);
  AppendUint(out, value < 0 ? (~bits << 1) | 1 : bits << 1);
}

void AppendCounted(Bytes& out, std::string_view bytes) {
  AppendUint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void AppendMessage(Bytes& out, std::span<const std::uint8_t> body) {
  AppendUint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}

namespace {

void AppendCommonDef(Bytes& out, TypeId id, std::string_view name) {
  RecordWriter common(out);
  if (!name.empty()) {
    common.Field(0);
    AppendCounted(out, name);
  }
  // When the name is left out, the delta written here grows from 1 to 2, since RecordWriter counts
  // from the last field written.
  common.Field(1);
  AppendInt(out, id);
  common.End();
}

}  // namespace

Bytes StructDefinitionBody(TypeId id, std::string_view name,
                           const std::vector<std::pair<std::string, TypeId>>& fields) {
  Bytes body;
  AppendInt(body, -static_cast<std::int64_t>(id));
  RecordWriter definition(body);
  definition.Field(2);  // StructDef
  RecordWriter record(body);
  record.Field(0);
  AppendCommonDef(body, id, name);
  if (!fields.empty()) {
    record.Field(1);
    AppendUint(body, fields.size());
    for (const auto& [field_name, field_id] : fields) {
      // A list element is a record of its own, so its deltas must start over with a new writer.
      RecordWriter field(body);
      field.Field(0);
      AppendCounted(body, field_name);
      field.Field(1);
      AppendInt(body, field_id);
      field.End();
    }
  }
  record.End();
  definition.End();
  return body;
}

Bytes SliceDefinitionBody(TypeId id, std::string_view name, TypeId elem) {
  Bytes body;
  AppendInt(body, -static_cast<std::int64_t>(id));
  RecordWriter definition(body);
  definition.Field(1);  // SliceDef
  RecordWriter slice(body);
  slice.Field(0);
  AppendCommonDef(body, id, name);
  slice.Field(1);
  AppendInt(body, elem);
  slice.End();
  definition.End();
  return body;
}

bool WireReader::ReadUint(std::uint64_t& value) {
  if (pos_ >= bytes_.size()) return false;
  const std::uint8_t first = bytes_[pos_];
  if (first <= 0x7F) {
    value = first;
    ++pos_;
    return true;
  }
  const int n = -static_cast<int>(static_cast<std::int8_t>(first));
  // A first byte of 80 gives n = 128 and is refused by the limit. pos_ is below the size here, so
  // the subtraction cannot wrap, and a failed read leaves pos_ where it was.
  if (n > 8 || static_cast<std::size_t>(n) > bytes_.size() - pos_ - 1) return false;
  std::uint64_t v = 0;
  for (int i = 1; i <= n; ++i) v = (v << 8) | bytes_[pos_ + i];
  pos_ += 1 + n;
  value = v;
  return true;
}

bool WireReader::ReadInt(std::int64_t& value) {
  std::uint64_t u = 0;
  if (!ReadUint(u)) return false;
  value = (u & 1) ? static_cast<std::int64_t>(~(u >> 1)) : static_cast<std::int64_t>(u >> 1);
  return true;
}

bool WireReader::ReadCounted(std::span<const std::uint8_t>& out) {
  const std::size_t start = pos_;
  std::uint64_t n = 0;
  // Reading the count has already moved pos_, so a count larger than what remains must put it
  // back.
  if (!ReadUint(n) || n > remaining()) {
    pos_ = start;
    return false;
  }
  out = bytes_.subspan(pos_, n);
  pos_ += n;
  return true;
}

bool WireReader::ReadCounted(std::string_view& text) {
  std::span<const std::uint8_t> raw;
  if (!ReadCounted(raw)) return false;
  text = {reinterpret_cast<const char*>(raw.data()), raw.size()};
  return true;
}

bool WireReader::Skip(std::size_t n) {
  if (n > remaining()) return false;
  pos_ += n;
  return true;
}

FrameResult NextMessage(std::span<const std::uint8_t> data) {
  FrameResult result;
  if (data.empty()) return result;
  const std::uint8_t first = data[0];
  std::uint64_t count = 0;
  if (first <= 0x7F) {
    count = first;
    result.count_size = 1;
  } else {
    const int n = -static_cast<int>(static_cast<std::int8_t>(first));
    if (n > 8) {
      result.status = Frame::kMalformed;
      return result;
    }
    if (data.size() < static_cast<std::size_t>(1 + n)) return result;
    for (int i = 1; i <= n; ++i) count = (count << 8) | data[i];
    result.count_size = 1 + n;
  }
  // Tested before the body has arrived, so an oversized count is malformed at once instead of
  // asking for more bytes.
  if (count > kMaxMessageBody) {
    result.status = Frame::kMalformed;
    return result;
  }
  if (data.size() - result.count_size < count) return result;
  result.status = Frame::kComplete;
  result.total = result.count_size + count;
  result.body = data.subspan(result.count_size, count);
  return result;
}

std::string Hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(' ');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Going through unsigned char keeps bytes from 80 up positive where char is signed, so they
    // print as two hex digits and not as a sign-extended value.
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (b >= 0x20 && b < 0x7F) {
      out.push_back(c);
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02X", b);
      out += esc;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace peer
