// Steady-state encoding of one Invoke reply (Response header, then the
// InvokeResponse body) on one encoder into a reusable sink, with the heap
// allocations made per reply.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "allocation_counter.h"
#include "fnrt/invocation/messages.h"
#include "fnrt/rpc/call_headers.h"
#include "fnrt/valuestream/encoder.h"
#include "fnrt/valuestream/name_registry.h"
#include "fnrt/valuestream/type_registry.h"

namespace {

// Keeps the bytes of one reply, reusing its storage.
class ReusableSink : public fnrt::valuestream::ByteSink {
 public:
  ReusableSink() { bytes_.reserve(4096); }
  fnrt::valuestream::Error Write(std::span<const std::uint8_t> data) override {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return fnrt::valuestream::Error();
  }
  void Clear() { bytes_.clear(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

void EncodeInvokeReply(benchmark::State& state) {
  ReusableSink sink;
  fnrt::valuestream::TypeRegistry types;
  fnrt::valuestream::NameRegistry names;
  fnrt::valuestream::StreamEncoder encoder(sink, types, names);
  fnrt::rpc::Response header{"Function.Invoke", 1, ""};
  fnrt::messages::InvokeResponse reply;
  const std::string_view json = "\"Hello World\"";
  reply.Payload.assign(json.begin(), json.end());
  // The first reply of a connection carries the definitions.
  if (encoder.WriteValue(&header) || encoder.WriteValue(&reply)) state.SkipWithError("first reply failed");

  header.Seq = 2;  // a later reply with a one-byte Seq: 42 bytes
  const std::size_t before = bench::allocations.load();
  for (auto _ : state) {
    sink.Clear();
    if (encoder.WriteValue(&header) || encoder.WriteValue(&reply)) state.SkipWithError("reply failed");
    benchmark::DoNotOptimize(sink.size());
  }
  state.counters["allocs_per_reply"] =
      static_cast<double>(bench::allocations.load() - before) / static_cast<double>(state.iterations());
  state.counters["bytes_per_reply"] = static_cast<double>(sink.size());
}
BENCHMARK(EncodeInvokeReply);

}  // namespace

BENCHMARK_MAIN();
