// Steady-state encoding of one Invoke reply (Response header, then the
// InvokeResponse body) on one encoder into a reusable sink, with the heap
// allocations made per reply.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "invocation/messages.h"
#include "rpc/call_headers.h"
#include "valuestream/encoder.h"

namespace {

std::atomic<std::size_t> allocations{0};

// Keeps the bytes of one reply, reusing its storage.
class ReusableSink : public valuestream::ByteSink {
 public:
  ReusableSink() { bytes_.reserve(4096); }
  valuestream::Error Write(std::span<const std::uint8_t> data) override {
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return valuestream::Error();
  }
  void Clear() { bytes_.clear(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

void EncodeInvokeReply(benchmark::State& state) {
  ReusableSink sink;
  valuestream::StreamEncoder encoder(sink);
  rpc::Response header{"Function.Invoke", 1, ""};
  messages::InvokeResponse reply;
  const std::string_view json = "\"Hello World\"";
  reply.Payload.assign(json.begin(), json.end());
  // The first reply of a connection carries the definitions.
  if (encoder.WriteValue(&header) || encoder.WriteValue(&reply)) state.SkipWithError("first reply failed");

  header.Seq = 2;  // a later reply with a one-byte Seq: 42 bytes
  const std::size_t before = allocations.load();
  for (auto _ : state) {
    sink.Clear();
    if (encoder.WriteValue(&header) || encoder.WriteValue(&reply)) state.SkipWithError("reply failed");
    benchmark::DoNotOptimize(sink.size());
  }
  state.counters["allocs_per_reply"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
  state.counters["bytes_per_reply"] = static_cast<double>(sink.size());
}
BENCHMARK(EncodeInvokeReply);

}  // namespace

// Every allocation of the process goes through here and is counted. The
// replacement pair is malloc/free, which GCC cannot see matches.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

BENCHMARK_MAIN();
