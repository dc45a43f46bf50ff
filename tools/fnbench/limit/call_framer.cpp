/*
 * Frames calls in the gob message style of Go's net/rpc and answers them from reply bytes encoded
 * ahead of time. ReadSpace hands out room for input, Next consumes one step from the buffered
 * bytes, and Drop discards what was consumed. A call is a header message, then an argument that is
 * counted past without decoding; once its last byte is passed, AppendReply writes the answer. Type
 * definitions may precede either part.
 */
#include "fnbench/limit/call_framer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace fnbench::limit {
namespace {

enum class Parse { kDone, kNeedMore, kMalformed };

// A message count at the start of `data`.
Parse ReadCount(std::span<const std::uint8_t> data, std::uint64_t& count, std::size_t& size) {
  if (data.empty()) return Parse::kNeedMore;
  const std::uint8_t first = data[0];
  if (first <= 0x7F) {
    count = first;
    size = 1;
    return Parse::kDone;
  }
  // Above 0x7F the first byte is a negated length: FE 01 2C gives n = 2, value 0x012C = 300 and
  // size 3.
  const std::size_t n = static_cast<std::size_t>(-static_cast<int>(static_cast<std::int8_t>(first)));
  if (n > 8) return Parse::kMalformed;
  if (data.size() < 1 + n) return Parse::kNeedMore;
  std::uint64_t value = 0;
  for (std::size_t i = 1; i <= n; ++i) value = (value << 8) | data[i];
  count = value;
  size = 1 + n;
  // Checked before the body arrives, so an oversized message is refused on its count alone.
  return count <= peer::kMaxMessageBody ? Parse::kDone : Parse::kMalformed;
}

// Reads ServiceMethod and Seq out of a header value by the field numbers of
// the peer's definition; other fields of plain kinds are stepped over.
template <class Header>
bool ReadHeader(peer::WireReader& in, const peer::Definition& definition, Header& header) {
  // Fields are numbered by the gap from the previous one, so starting at -1 makes a first delta of
  // 1 select field 0. A delta of 0 ends the struct.
  int field = -1;
  while (!in.at_end()) {
    std::uint64_t delta = 0;
    if (!in.ReadUint(delta)) return false;
    if (delta == 0) return true;
    // Compares with the fields still left: with three fields and field = 0, two remain and a delta
    // of 3 is refused before it can index past the end.
    if (delta > definition.fields.size() - static_cast<std::size_t>(field + 1)) return false;
    field += static_cast<int>(delta);
    const peer::FieldDefinition& wire = definition.fields[static_cast<std::size_t>(field)];
    std::uint64_t number = 0;
    std::string_view text;
    switch (wire.id) {
      case peer::kStringId:
      case peer::kBytesId:
        if (!in.ReadCounted(text)) return false;
        if (wire.name == "ServiceMethod" && wire.id == peer::kStringId) header.method = text;
        break;
      case peer::kBoolId:
      case peer::kIntId:
      case peer::kUintId:
      case peer::kFloatId:
        // These four kinds all travel as one unsigned integer, so a single read steps over any of
        // them.
        if (!in.ReadUint(number)) return false;
        if (wire.name == "Seq" && wire.id == peer::kUintId) header.seq = number;
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

// Encodes everything in a reply except the response header, leaving AppendReply mostly copying.
ReplyBytes::ReplyBytes(const peer::ReplyTypeIds& ids)
    : ids(ids),
      response_definition(peer::ResponseDefinition(ids)),
      invoke_definitions(peer::InvokeResponseDefinitions(ids)),
      ping_definition(peer::PingResponseDefinition(ids)),
      hello_value(peer::HelloReplyValue(ids)),
      ping_value(peer::PingReplyValue(ids)) {}

ReplyLayouts::ReplyLayouts()
    : invoke_first_(peer::ReplyTypeIds::InvokeFirst()), ping_first_(peer::ReplyTypeIds::PingFirst()) {}

// The first call fixes the layout for the life of the object; later calls get it whatever their
// own method is.
const ReplyBytes& ReplyLayouts::For(bool ping) {
  Layout layout = layout_.load(std::memory_order_acquire);
  if (layout == Layout::kUnset) {
    const Layout wanted = ping ? Layout::kPingFirst : Layout::kInvokeFirst;
    layout_.compare_exchange_strong(layout, wanted, std::memory_order_acq_rel);
    // A successful exchange leaves `layout` at kUnset, hence the assignment. A failed one has
    // already loaded the other thread's choice, which must win.
    if (layout == Layout::kUnset) layout = wanted;
  }
  return layout == Layout::kPingFirst ? ping_first_ : invoke_first_;
}

// Growing moves the buffer, so spans and views into the old one dangle afterwards.
std::span<std::uint8_t> CallFramer::ReadSpace() {
  if (size_ + kReadSize > capacity_) {
    const std::size_t capacity = std::max(2 * capacity_, size_ + kReadSize);
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    std::copy_n(input_.get(), size_, grown.get());
    input_ = std::move(grown);
    capacity_ = capacity;
  }
  return {input_.get() + size_, kReadSize};
}

// `taken` must not exceed size_, and offsets into the buffer shift down by it.
void CallFramer::Drop(std::size_t taken) {
  if (taken != 0) std::memmove(input_.get(), input_.get() + taken, size_ - taken);
  size_ -= taken;
}

// On kNeedMore `at` stays at the start of the unfinished message, except while skipping, when the
// bytes passed are already consumed.
CallFramer::Step CallFramer::Next(std::size_t& at, Bytes& replies) {
  const std::span<const std::uint8_t> rest(input_.get() + at, size_ - at);
  if (skipping_ > 0) {
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(skipping_, rest.size()));
    at += take;
    skipping_ -= take;
    if (skipping_ > 0) return Step::kNeedMore;
    AppendReply(replies);
    return Step::kReplied;
  }
  std::uint64_t count = 0;
  std::size_t count_size = 0;
  const Parse counted = ReadCount(rest, count, count_size);
  if (counted != Parse::kDone) return counted == Parse::kNeedMore ? Step::kNeedMore : Step::kRefused;
  // An empty message has no TypeId. Were it an argument, skipping_ would stay 0 and no reply would
  // follow.
  if (count == 0) return Step::kRefused;
  const std::span<const std::uint8_t> body = rest.subspan(count_size);
  const bool whole = body.size() >= count;
  if (!expecting_header_) {
    // After a header, a value (not a definition) is the argument: stepped
    // over as it arrives. Its TypeId comes first and tells which it is.
    peer::WireReader probe(body.first(static_cast<std::size_t>(std::min<std::uint64_t>(count, body.size()))));
    std::int64_t type_id = 0;
    // An integer takes at most 9 bytes, so failing with that many, or with the whole message
    // present, cannot be cured by more input.
    if (!probe.ReadInt(type_id)) return whole || body.size() >= 9 ? Step::kRefused : Step::kNeedMore;
    if (type_id >= 0) {
      at += count_size;
      // The count covers the TypeId just probed, so skipping restarts at the body's first byte.
      skipping_ = count;
      return Step::kTaken;
    }
  }
  if (!whole) return Step::kNeedMore;
  if (!TakeMessage(body.first(static_cast<std::size_t>(count)))) return Step::kRefused;
  at += count_size + static_cast<std::size_t>(count);
  return Step::kTaken;
}

bool CallFramer::TakeMessage(std::span<const std::uint8_t> message) {
  peer::WireReader in(message);
  std::int64_t type_id = 0;
  if (!in.ReadInt(type_id)) return false;
  if (type_id < 0) {
    peer::Definition definition;
    std::string error;
    if (!peer::ReadDefinition(in, definition, nullptr, 0, error)) return false;
    // If an id is defined twice, emplace keeps the first definition.
    definitions_.emplace(static_cast<peer::TypeId>(-type_id), std::move(definition));
    return true;
  }
  const auto found = definitions_.find(static_cast<peer::TypeId>(type_id));
  if (found == definitions_.end() || found->second.kind != peer::DefinitionKind::kStruct) return false;
  // Fields absent from the message then read as defaults, not as the previous call's values.
  header_ = Header{};
  if (!ReadHeader(in, found->second, header_)) return false;
  if (header_.method != peer::kInvokeMethod && header_.method != peer::kPingMethod) return false;
  // The method name pointed into the input buffer, which later reads reuse.
  header_.method = header_.method == peer::kPingMethod ? peer::kPingMethod : peer::kInvokeMethod;
  expecting_header_ = false;
  return true;
}

// Definitions go out once per framer, each ahead of the first value that uses it. The header takes
// its ids from the same ReplyBytes, since they must match the definitions sent.
void CallFramer::AppendReply(Bytes& reply) {
  const bool ping = header_.method == peer::kPingMethod;
  const ReplyBytes& bytes = layouts_.For(ping);
  if (!response_defined_) {
    reply.insert(reply.end(), bytes.response_definition.begin(), bytes.response_definition.end());
    response_defined_ = true;
  }
  peer::AppendResponseHeader(reply, bytes.ids, header_.method, header_.seq);
  bool& defined = ping ? ping_defined_ : invoke_defined_;
  if (!defined) {
    const Bytes& definitions = ping ? bytes.ping_definition : bytes.invoke_definitions;
    reply.insert(reply.end(), definitions.begin(), definitions.end());
    defined = true;
  }
  const Bytes& value = ping ? bytes.ping_value : bytes.hello_value;
  reply.insert(reply.end(), value.begin(), value.end());
  expecting_header_ = true;
}

}  // namespace fnbench::limit
