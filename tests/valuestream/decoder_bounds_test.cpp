// Hostile streams: what they may cost the reader in memory, stack and time.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "fnrt/rpc/call_headers.h"
#include "fnrt/valuestream/decoder.h"
#include "valuestream/stream_fixtures.h"

// GCC pairs the replaced operators with its own idea of operator new once
// they are inlined; they are a matched malloc/free pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<std::size_t> largest_allocation{0};
std::atomic<std::size_t> allocations{0};
}  // namespace

// Records the largest single allocation, to show that memory follows the
// bytes that arrived rather than the counts announced, and counts them.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  std::size_t seen = largest_allocation.load();
  while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace fnrt::valuestream {
namespace {

using namespace valuestream::testing;

struct Node {
  std::string Name;
  std::unique_ptr<Node> Next;
};

FN_RECORD_DESCRIPTION(Node, "Node", "test", Field{"Name", &T::Name}, Field{"Next", &T::Next})

struct Holder {
  Node Inner;
};
FN_RECORD_DESCRIPTION(Holder, "Holder", "test", Field{"Inner", &T::Inner})

// Four fields picked out of a wire record of a hundred.
struct Wide {
  std::int64_t F3 = -1;
  std::int64_t F17 = -1;
  std::int64_t F40 = -1;
  std::int64_t F99 = -1;
};
FN_RECORD_DESCRIPTION(Wide, "Wide", "test", Field{"F3", &T::F3}, Field{"F17", &T::F17}, Field{"F40", &T::F40},
                      Field{"F99", &T::F99})
struct WideWithText {
  std::string F40;
};
FN_RECORD_DESCRIPTION(WideWithText, "Wide", "test", Field{"F40", &T::F40})

struct Other {
  int X = 0;
};
FN_RECORD_DESCRIPTION(Other, "Other", "test", Field{"X", &T::X})

struct Decoding {
  explicit Decoding(Wire bytes) : source(std::move(bytes)), decoder(source, types, names) {}
  TypeRegistry types;
  NameRegistry names;
  MemorySource source;
  StreamDecoder decoder;
};

// The heap's bytes in use, mapped blocks included: message storage is taken
// with malloc and grown with realloc, which operator new does not see.
long long HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long long>(info.uordblks + info.hblkhd);
}

TEST(DecoderBounds, HugeAnnouncedMessageAllocatesOnlyWhatArrives) {
  Decoding d(Cat({Hex("FC 3F FF FF FF"), Wire(10, 0x00)}));  // 2^30 - 1 announced, 10 sent
  largest_allocation = 0;
  const long long before = HeapInUse();
  rpc::Request r;
  EXPECT_TRUE(d.decoder.ReadValue(r).Is(base::ErrorCode::kUnexpectedEnd));
  EXPECT_LT(largest_allocation.load(), std::size_t{1} << 20);
  EXPECT_LT(HeapInUse() - before, 1LL << 20);  // the storage is still held here
}

TEST(DecoderBounds, ListCountBeyondTheMessageAllocatesNothingForIt) {
  // A list of records (40 bytes each) announcing 2^16 elements in 3 bytes.
  Decoding d(Cat({StructDefMessage(65, "Node", {{"Name", 6}}), SliceDefMessage(66, 65),
                  ValueMessage(66, Hex("00 FD 01 00 00"))}));
  largest_allocation = 0;
  std::vector<Node> nodes;
  EXPECT_EQ(d.decoder.ReadValue(nodes).message(),
            "stream: decoding array or slice: length exceeds input size (65536 elements)");
  EXPECT_LT(largest_allocation.load(), std::size_t{1} << 20);
}

// 10,000 record definitions, each holding the next, and one value that nests
// them all.
Wire Chain(int length) {
  Wire stream;
  for (int i = 0; i < length; ++i) {
    const TypeId id = 65 + i;
    const Wire def = StructDefMessage(id, "Node", {{"Name", 6}, {"Next", id + 1 < 65 + length ? id + 1 : 6}});
    stream.insert(stream.end(), def.begin(), def.end());
  }
  Wire value;
  for (int i = 0; i < length; ++i) value.push_back(0x02);  // Next, a record follows
  return Cat({stream, ValueMessage(65, value)});
}

TEST(DecoderBounds, LongDefinitionChainEndsInAClearError) {
  const Wire chain = Chain(10'000);
  {
    Decoding d(chain);
    Node node;
    EXPECT_EQ(d.decoder.ReadValue(node).message(), "stream: value nests more than 100 levels deep");
  }
  {
    Decoding d(chain);
    EXPECT_EQ(d.decoder.DiscardValue().message(), "stream: value nests more than 100 levels deep");
  }
  {
    Decoding d(chain);  // the chain is only skipped: no field of Request matches
    rpc::Request r;
    EXPECT_EQ(d.decoder.ReadValue(r).message(),
              "stream: type mismatch: no fields matched compiling decoder for Request");
  }
}

TEST(DecoderBounds, SelfReferringDefinitionsDecodeWithinTheLimit) {
  // Node 65 holds a Node 65: one plan serves every level.
  Decoding d(Cat({StructDefMessage(65, "Node", {{"Name", 6}, {"Next", 65}}),
                  ValueMessage(65, Hex("01 01 61 01 01 01 62 00 00"))}));
  Node node;
  ASSERT_FALSE(d.decoder.ReadValue(node));
  EXPECT_EQ(node.Name, "a");
  ASSERT_TRUE(node.Next);
  EXPECT_EQ(node.Next->Name, "b");
  EXPECT_FALSE(node.Next->Next);
}

TEST(DecoderBounds, SkippedMapWithAHugeCountEndsAtTheMessageEnd) {
  // map[record]record with 2^62 entries and two bytes of data; empty records
  // would read as nothing at the end of the message.
  const Wire stream = Cat({StructDefMessage(66, "E", {}), MapDefMessage(67, 66, 66),
                           StructDefMessage(65, "Request", {{"ServiceMethod", 6}, {"Big", 67}}),
                           ValueMessage(65, Hex("02 F8 40 00 00 00 00 00 00 00 00 00"))});
  Decoding skipped(stream);
  rpc::Request r;
  EXPECT_TRUE(skipped.decoder.ReadValue(r).Is(base::ErrorCode::kEndOfStream));
  Decoding discarded(Cat({StructDefMessage(66, "E", {}), MapDefMessage(67, 66, 66),
                          ValueMessage(67, Hex("00 F8 40 00 00 00 00 00 00 00 00 00"))}));
  EXPECT_TRUE(discarded.decoder.DiscardValue().Is(base::ErrorCode::kEndOfStream));
}

// A wire record of fields F0 ... F99, every one an int, the last of the given
// type.
Wire HundredFields(TypeId id, TypeId last = 2) {
  std::vector<std::pair<std::string, TypeId>> fields;
  for (int i = 0; i < 100; ++i) fields.emplace_back("F" + std::to_string(i), i == 99 ? last : 2);
  return StructDefMessage(id, "Wide", fields);
}

TEST(DecoderBounds, FieldsFarIntoALongDefinitionAreMatchedAndSkipped) {
  // Every field set (F_i = i), then only F40 and F99, then only F17.
  Wire every;
  for (int i = 0; i < 100; ++i) every = Cat({every, Hex("01"), Int(i)});
  Decoding d(Cat({HundredFields(65), ValueMessage(65, Cat({every, Hex("00")})),
                  ValueMessage(65, Cat({Uint(41), Int(400), Uint(59), Int(990), Hex("00")})),
                  ValueMessage(65, Cat({Uint(18), Int(170), Hex("00")})), HundredFields(66, 6),
                  ValueMessage(66, Hex("00"))}));
  Wide all;
  ASSERT_FALSE(d.decoder.ReadValue(all));
  EXPECT_EQ(std::vector<std::int64_t>({all.F3, all.F17, all.F40, all.F99}),
            std::vector<std::int64_t>({3, 17, 40, 99}));
  Wide far;
  ASSERT_FALSE(d.decoder.ReadValue(far));
  EXPECT_EQ(std::vector<std::int64_t>({far.F3, far.F17, far.F40, far.F99}),
            std::vector<std::int64_t>({-1, -1, 400, 990}));
  Wide one;
  ASSERT_FALSE(d.decoder.ReadValue(one));
  EXPECT_EQ(one.F17, 170);
  EXPECT_EQ(one.F99, -1);
  // A field far into the list named in the text of a refused match.
  WideWithText text;
  EXPECT_EQ(d.decoder.ReadValue(text).message(), "stream: wrong type (string) for received field Wide.F40");
}

TEST(DecoderBounds, FailedMatchIsRefusedAlikeUntilADefinitionArrives) {
  // Holder's Inner is of type 70, not yet defined: refused twice the same
  // way; once 70 is defined the same value reads.
  const Wire value = ValueMessage(65, Hex("01 01 01 78 00 00"));
  Decoding d(Cat({StructDefMessage(65, "Holder", {{"Inner", 70}}), value, value,
                  StructDefMessage(70, "Node", {{"Name", 6}}), value}));
  Holder holder;
  EXPECT_EQ(d.decoder.ReadValue(holder).message(), "stream: unknown type id or corrupted data");
  EXPECT_EQ(d.decoder.ReadValue(holder).message(), "stream: unknown type id or corrupted data");
  ASSERT_FALSE(d.decoder.ReadValue(holder));
  EXPECT_EQ(holder.Inner.Name, "x");
}

TEST(DecoderBounds, RepeatedSkipFailureNamesTheTypeAsTheRegistryNowDoes) {
  // An unmatched field of the undefined type 66: "<nil>" while the process
  // has no type 66, its name once it has, and skippable once defined.
  const Wire value = ValueMessage(65, Hex("00"));
  Decoding d(Cat({StructDefMessage(65, "Request", {{"ServiceMethod", 6}, {"Trace", 66}}), value, value, value,
                  StructDefMessage(66, "Trace", {}), value}));
  rpc::Request r;
  EXPECT_EQ(d.decoder.ReadValue(r).message(), "stream: bad data: undefined type <nil>");
  d.types.Lookup(TypeOf<Node>());   // 65
  d.types.Lookup(TypeOf<Other>());  // 66
  const std::string named = "stream: bad data: undefined type " + d.types.PrintedNameOf(66).value();
  EXPECT_EQ(d.decoder.ReadValue(r).message(), named);
  EXPECT_EQ(d.decoder.ReadValue(r).message(), named);
  EXPECT_FALSE(d.decoder.ReadValue(r));
}

TEST(DecoderBounds, DiscardOfAnUnskippableTypeIsRefusedAlikeUntilDefined) {
  // A record whose second field has no name, then the record fixed under
  // another id that the discarded type reaches.
  const Wire discarded = ValueMessage(67, Hex("00 00"));  // an empty list
  Decoding d(Cat({StructDefMessage(66, "Bad", {{"A", 2}, {"", 2}}), SliceDefMessage(67, 68), discarded,
                  discarded, StructDefMessage(68, "Good", {{"A", 2}}), discarded}));
  EXPECT_EQ(d.decoder.DiscardValue().message(), "stream: bad data: undefined type <nil>");
  EXPECT_EQ(d.decoder.DiscardValue().message(), "stream: bad data: undefined type <nil>");
  EXPECT_FALSE(d.decoder.DiscardValue());
  Decoding bad(Cat({StructDefMessage(66, "Bad", {{"A", 2}, {"", 2}}), ValueMessage(66, Hex("00")),
                    ValueMessage(66, Hex("00"))}));
  EXPECT_EQ(bad.decoder.DiscardValue().message(), "stream: empty name for remote field of type Bad");
  EXPECT_EQ(bad.decoder.DiscardValue().message(), "stream: empty name for remote field of type Bad");
}

TEST(DecoderBounds, NamesFromDefinitionsAreQuotedUpTo1024BytesInErrorTexts) {
  for (const std::size_t length :
       {std::size_t{1}, std::size_t{1024}, std::size_t{1025}, std::size_t{1} << 20}) {
    const std::string name(length, 'N');
    const std::string quoted = length <= 1024 ? name : name.substr(0, 1024) + "...";
    Decoding d(Cat({StructDefMessage(65, name, {{"Seq", 6}}), ValueMessage(65, Hex("00")),
                    StructDefMessage(66, name, {{"", 6}}), ValueMessage(66, Hex("00")),
                    ValueMessage(66, Hex("00"))}));
    rpc::Request r;
    EXPECT_EQ(d.decoder.ReadValue(r).message(),
              "stream: wrong type (uint64) for received field " + quoted + ".Seq")
        << length;
    EXPECT_EQ(d.decoder.ReadValue(r).message(), "stream: empty name for remote field of type " + quoted)
        << length;
    EXPECT_EQ(d.decoder.DiscardValue().message(), "stream: empty name for remote field of type " + quoted)
        << length;
  }
}

TEST(DecoderBounds, FailuresCycledOverMoreTypesThanTheBaseAreAllRemembered) {
  // 1,500 wire records whose last field has no name, each failing to match
  // Request; the second round finds every failure and its text remembered,
  // so a call's failure costs no allocation.
  constexpr TypeId kTypes = 1500;
  std::vector<std::pair<std::string, TypeId>> fields;
  for (int i = 0; i < 20; ++i) fields.emplace_back(i < 19 ? "F" + std::to_string(i) : "", 2);
  Wire definitions, round;
  for (TypeId id = 100; id < 100 + kTypes; ++id) {
    definitions = Cat({definitions, StructDefMessage(id, "T" + std::to_string(id), fields)});
    round = Cat({round, ValueMessage(id, Hex("00"))});
  }
  Decoding d(Cat({definitions, round, round}));
  std::vector<std::string> first;
  rpc::Request r;
  for (TypeId i = 0; i < kTypes; ++i) first.push_back(d.decoder.ReadValue(r).message());
  EXPECT_EQ(first.back(), "stream: empty name for remote field of type T1599");
  const std::size_t before = allocations.load();
  std::size_t same = 0;
  for (TypeId i = 0; i < kTypes; ++i) same += d.decoder.ReadValue(r).message() == first[i] ? 1 : 0;
  EXPECT_EQ(allocations.load() - before, 0u);
  EXPECT_EQ(same, static_cast<std::size_t>(kTypes));
}

TEST(DecoderBounds, DefinitionSettingTwoKindsKeepsBoth) {
  // 70 is both a list of int and a record Node{Name}: a record is matched by
  // its record kind, a list by its list kind, and skipping takes the list.
  const Wire both =
      Message(Cat({Int(-70), Hex("02 01"), Common("", 70), Hex("01"), Int(2), Hex("00"), Hex("01 01"),
                   Common("Node", 70), Hex("01 01 01"), Str("Name"), Hex("01"), Int(6), Hex("00 00 00")}));
  Decoding d(Cat({both, ValueMessage(70, Hex("01 01 61 00")), ValueMessage(70, Hex("00 02 04 06")),
                  ValueMessage(70, Hex("00 05"))}));
  Node node;
  ASSERT_FALSE(d.decoder.ReadValue(node));
  EXPECT_EQ(node.Name, "a");
  std::vector<int> numbers;
  ASSERT_FALSE(d.decoder.ReadValue(numbers));
  EXPECT_EQ(numbers, std::vector<int>({2, 3}));
  EXPECT_EQ(d.decoder.DiscardValue().message(),
            "stream: decoding array or slice: length exceeds input size (5 elements)");
}

struct Blob {
  Bytes Data;
};
FN_RECORD_DESCRIPTION(Blob, "Blob", "test", Field{"Data", &T::Data})

// A connection that made one large call and went idle keeps no message
// storage for it, whatever of the next message's framing has begun; of a
// body partly arrived it keeps what arrived. The next message then reads
// whole.
TEST(DecoderBounds, IdleReaderKeepsNoStorageOfItsLastMessage) {
  const std::size_t large = 1 << 20;
  const Wire def = StructDefMessage(65, "Blob", {{"Data", 5}});
  const Wire big = ValueMessage(65, Cat({Hex("01"), Uint(large), Wire(large, 0xAB), Hex("00")}));
  const Wire next = ValueMessage(65, Cat({Hex("01"), Uint(3000), Wire(3000, 0xCD), Hex("00")}));
  struct Idle {
    const char* name;
    std::size_t arrived;  // of the next message
  };
  for (const Idle idle : {Idle{"nothing of the next message", 0}, Idle{"the first byte of its count", 1},
                          Idle{"its whole count", 3}, Idle{"a part of its body", 100}}) {
    TypeRegistry types;
    NameRegistry names;
    ArrivingSource source(Cat({def, big, next}));
    const long long before = HeapInUse();
    {
      StreamDecoder decoder(source, types, names, StreamDecoder::ReadMode::kArrivedOnly);
      source.ArriveUpTo(def.size() + big.size() + idle.arrived);
      ASSERT_TRUE(decoder.ReadAhead());
      Blob blob;
      ASSERT_FALSE(decoder.ReadValue(blob));
      ASSERT_EQ(blob.Data.size(), large);
      blob = Blob();
      EXPECT_FALSE(decoder.ReadAhead());
      decoder.ReleaseIdleStorage();
      EXPECT_LT(HeapInUse() - before, 48 * 1024) << idle.name;
      source.ArriveUpTo(SIZE_MAX);
      ASSERT_TRUE(decoder.ReadAhead());
      ASSERT_FALSE(decoder.ReadValue(blob)) << idle.name;
      EXPECT_EQ(blob.Data, Wire(3000, 0xCD)) << idle.name;
    }
  }
}

struct Any {
  Interface Value;
};
FN_RECORD_DESCRIPTION(Any, "Any", "test", Field{"Value", &T::Value})

// An interface value whose type sequence holds thousands of definitions,
// each in a message of its own and each arriving alone: the reader that never
// waits keeps what arrived, at a small multiple of it beyond what a waiting
// reader holds, and reads the value as that one does.
TEST(DecoderBounds, LongTypeSequenceArrivingMessageByMessageKeepsAFewTimesItsBytes) {
  Wire stream =
      Cat({StructDefMessage(64, "Any", {{"Value", 8}}), ValueMessage(64, Cat({Hex("01"), Str("Other")}))});
  std::vector<std::size_t> ends{stream.size()};
  for (TypeId id = 100; id < 8100; ++id) {
    stream = Cat({stream, Message(Cat({Int(-id), Hex("00")}))});  // a definition of no kind
    ends.push_back(stream.size());
  }
  stream = Cat(
      {stream, StructDefMessage(65, "Other", {{"X", 2}}), Message(Cat({Int(65), Hex("03 01 02 00 00")}))});
  ends.push_back(stream.size());
  TypeRegistry types;
  NameRegistry names;
  ASSERT_FALSE(names.Register("Other", TypeOf<Other>()));

  long long waiting_held = 0;
  Any waited;
  {
    MemorySource source(stream);
    const long long before = HeapInUse();
    StreamDecoder decoder(source, types, names);
    ASSERT_FALSE(decoder.ReadValue(waited));
    waiting_held = HeapInUse() - before;
  }
  ArrivingSource source(stream);
  const long long before = HeapInUse();
  StreamDecoder decoder(source, types, names, StreamDecoder::ReadMode::kArrivedOnly);
  long long peak = 0;
  Any got;
  Error error;
  for (const std::size_t end : ends) {
    source.ArriveUpTo(end);
    if (!decoder.ReadAhead()) continue;
    error = decoder.ReadValue(got);
    peak = std::max(peak, HeapInUse() - before);
    if (!error.Is(ErrorCode::kNotArrived)) break;
  }
  ASSERT_FALSE(error) << error.message();
  ASSERT_NE(got.Value.get<Other>(), nullptr);
  EXPECT_EQ(got.Value.get<Other>()->X, waited.Value.get<Other>()->X);
  EXPECT_LT(peak - waiting_held, 3 * static_cast<long long>(stream.size()));
}

}  // namespace
}  // namespace fnrt::valuestream
