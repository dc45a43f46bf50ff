// Decoding one steady-state call as the serving loop does: a Request header
// and an InvokeRequest argument into fresh records, on a connection whose
// definitions arrived with the first call. Reports the time per call and the
// heap allocations per call (the copied-out strings, nothing else: the
// payload is a view of the message storage, which is reused). The 1 MiB case
// also reports the page faults per call, which a fresh mapping of the
// message's storage for every call would show (256 per MiB).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <span>
#include <vector>

#include "allocation_counter.h"
#include "fnrt/invocation/messages.h"
#include "fnrt/rpc/call_headers.h"
#include "fnrt/valuestream/decoder.h"
#include "fnrt/valuestream/encoder.h"
#include "replay_bytes.h"

namespace {

using fnrt::valuestream::Error;

std::uint64_t MinorFaults() {
  rusage usage{};
  (void)getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_minflt);
}

fnrt::messages::InvokeRequest RealisticRequest(std::size_t payload_bytes) {
  fnrt::messages::InvokeRequest r;
  r.Payload.assign(payload_bytes, 'x');
  r.RequestId = "8f3c2a4e-1b6d-4c1f-9e7a-2d5b6c7e8f90";
  r.XAmznTraceId = "Root=1-5f84c7a0-3c1e5b2a9d8f7e6c5b4a3f2e;Parent=53995c3f42cd8ad8;Sampled=1";
  r.Deadline = {1700000000, 123456789};
  r.InvokedFunctionArn = "arn:aws:lambda:us-east-1:123456789012:function:hello-function";
  return r;
}

void DecodeSteadyStateInvokeCall(benchmark::State& state, std::size_t payload_bytes) {
  fnrt::valuestream::TypeRegistry peer_types;
  fnrt::valuestream::NameRegistry names;
  bench::CollectSink sink;
  fnrt::valuestream::StreamEncoder peer(sink, peer_types, names);
  fnrt::rpc::Request header{"Function.Invoke", 1};
  const fnrt::messages::InvokeRequest argument = RealisticRequest(payload_bytes);
  if (peer.WriteValue(header) || peer.WriteValue(argument)) state.SkipWithError("encoding failed");
  std::vector<std::uint8_t> first = sink.Take();
  header.Seq = 2;
  if (peer.WriteValue(header) || peer.WriteValue(argument)) state.SkipWithError("encoding failed");
  std::vector<std::uint8_t> repeated = sink.Take();
  state.counters["wire_bytes_per_call"] = static_cast<double>(repeated.size());

  fnrt::valuestream::TypeRegistry types;
  bench::ReplaySource source(std::move(first), std::move(repeated));
  fnrt::valuestream::StreamDecoder decoder(source, types, names);
  const auto one_call = [&] {
    fnrt::rpc::Request got_header;
    fnrt::messages::InvokeRequest got_argument;
    if (decoder.ReadValue(got_header) || decoder.ReadValue(got_argument))
      state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(got_argument);
  };
  one_call();  // the first call carries the definitions
  one_call();  // and the second finds the storage grown
  const std::uint64_t before = bench::allocations.load();
  const std::uint64_t faults_before = MinorFaults();
  for (auto _ : state) one_call();
  const auto per_call = [&](std::uint64_t n) {
    return benchmark::Counter(static_cast<double>(n) / static_cast<double>(state.iterations()));
  };
  state.counters["allocs_per_call"] = per_call(bench::allocations.load() - before);
  state.counters["page_faults_per_call"] = per_call(MinorFaults() - faults_before);
}

void BM_DecodeSteadyStateInvokeCall(benchmark::State& state) { DecodeSteadyStateInvokeCall(state, 200); }
void BM_DecodeSteadyStateInvokeCall1MiB(benchmark::State& state) {
  DecodeSteadyStateInvokeCall(state, 1 << 20);
}

}  // namespace

BENCHMARK(BM_DecodeSteadyStateInvokeCall);
BENCHMARK(BM_DecodeSteadyStateInvokeCall1MiB);
BENCHMARK_MAIN();
