// Encoders on many threads registering new types in one shared registry.

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "fnrt/valuestream/encoder.h"
#include "valuestream/encoder_test_sinks.h"

namespace fnrt::valuestream {
namespace {

// Each N is a distinct graph of three types registered in one step: the
// record, its element record and the list between them.
template <int N>
struct Item {
  std::int64_t V = N;
};
template <int N>
struct Outer {
  std::vector<Item<N>> Items;
};

template <int N>
constexpr auto DescribeRecord(base::RecordTag<Item<N>>) {
  using T = Item<N>;
  using base::Field;
  return base::RecordShape{std::string_view("Item"), std::string_view("test"), std::tuple{Field{"V", &T::V}}};
}

template <int N>
constexpr auto DescribeRecord(base::RecordTag<Outer<N>>) {
  using T = Outer<N>;
  using base::Field;
  return base::RecordShape{std::string_view("Outer"), std::string_view("test"),
                           std::tuple{Field{"Items", &T::Items}}};
}

constexpr int kThreads = 32;

struct Step {
  TypeId outer, list, item;
};

template <int N>
Step WriteAndRead(TypeRegistry& types) {
  testing::CaptureSink sink;
  NameRegistry names;
  StreamEncoder encoder(sink, types, names);
  const Outer<N> value{{Item<N>{}, Item<N>{}}};
  EXPECT_TRUE(encoder.WriteValue(value).ok());
  EXPECT_EQ(sink.messages.size(), 4u);
  return {types.Lookup(TypeOf<Outer<N>>()).id, types.Lookup(TypeOf<std::vector<Item<N>>>()).id,
          types.Lookup(TypeOf<Item<N>>()).id};
}

template <int... N>
void RunAll(TypeRegistry& types, std::array<Step, kThreads>& steps, std::integer_sequence<int, N...>) {
  std::barrier start(kThreads);
  std::vector<std::jthread> threads;
  (threads.emplace_back([&] {
    start.arrive_and_wait();
    steps[N] = WriteAndRead<N>(types);
  }),
   ...);
}

TEST(EncoderConcurrency, EachRegistrationStepGetsConsecutiveTypeIds) {
  TypeRegistry types;
  std::array<Step, kThreads> steps{};
  RunAll(types, steps, std::make_integer_sequence<int, kThreads>{});
  std::vector<TypeId> all;
  for (const Step& s : steps) {
    // Record first, then its element record, then the list.
    EXPECT_EQ(s.item, s.outer + 1);
    EXPECT_EQ(s.list, s.outer + 2);
    all.insert(all.end(), {s.outer, s.item, s.list});
  }
  std::sort(all.begin(), all.end());
  for (std::size_t i = 0; i < all.size(); ++i)
    EXPECT_EQ(all[i], kFirstRegisteredTypeId + static_cast<TypeId>(i));
}

TEST(EncoderConcurrency, OneEncoderFromManyThreadsNeverInterleavesMessages) {
  TypeRegistry types;
  testing::CaptureSink sink;
  NameRegistry names;
  StreamEncoder encoder(sink, types, names);
  constexpr int kWriters = 8, kEach = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kWriters; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (t % 2 == 0) {
            EXPECT_TRUE(encoder.WriteValue(Outer<0>{{Item<0>{}}}).ok());
          } else {
            EXPECT_TRUE(encoder.WriteValue(Outer<1>{{Item<1>{}}}).ok());
          }
        }
      });
    }
  }
  // Three definitions for each of the two graphs, then one value message per call.
  EXPECT_EQ(sink.messages.size(), 6u + kWriters * kEach);
  std::size_t definitions = 0;
  // Every TypeId here is FF xx after the one-byte count; an odd xx is a definition.
  for (const auto& m : sink.messages) definitions += (m[2] & 1) != 0;
  EXPECT_EQ(definitions, 6u);
}

}  // namespace
}  // namespace fnrt::valuestream
