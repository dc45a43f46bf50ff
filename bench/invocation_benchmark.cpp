// One invocation as the service answers it, without the wire: context,
// handler, JSON payload, reply record. Counts heap allocations per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include "allocation_counter.h"
#include "fnrt/fault/fault_catcher.h"
#include "fnrt/invocation/function_service.h"
#include "fnrt/invocation/invocation_context.h"

namespace {

std::pair<std::string, fnrt::base::Error> Hello() { return {"Hello World", fnrt::base::Error()}; }

// `before` has to be read right before the timed loop, so that setup is left out. If the counter
// grew by 3000 over 1000 iterations, the report shows 3 allocs/call.
void CountAllocations(benchmark::State& state, long before) {
  state.counters["allocs/call"] = benchmark::Counter(static_cast<double>(bench::allocations.load() - before) /
                                                     static_cast<double>(state.iterations()));
}

// The context is a local of the loop body, so each iteration covers its construction, one Done()
// and its destruction.
void BM_ContextLifetime(benchmark::State& state) {
  const long before = bench::allocations.load();
  for (auto _ : state) {
    fnrt::invocation::InvocationContext context(fnrt::invocation::DeadlineFrom(4'000'000'000, 0));
    benchmark::DoNotOptimize(context.Done());
  }
  CountAllocations(state, before);
}
BENCHMARK(BM_ContextLifetime);

void BM_Invoke(benchmark::State& state, std::string_view client_context) {
  // Done once, ahead of the loop and of the allocation snapshot, so it adds to neither figure.
  fnrt::fault::PrepareThreadForFaults();
  const fnrt::invocation::FunctionEnvironment environment;
  const fnrt::invocation::Function function{fnrt::invocation::HandlerWrapper(Hello), environment};
  fnrt::messages::InvokeRequest request;
  request.RequestId = "8476a536-e9f4-11e8-9739-2dfe598c3fcd";
  request.InvokedFunctionArn = "arn:aws:lambda:us-east-1:123456789012:function:hello";
  request.XAmznTraceId = "Root=1-5bef4de7-ad49b0e87f6ef6c87fc2e700";
  request.Deadline = {4'000'000'000, 0};
  // The only part of the request that differs between the two registered cases, so the gap between
  // them is the cost of a client context.
  request.ClientContext.assign(client_context.begin(), client_context.end());
  const long before = bench::allocations.load();
  for (auto _ : state) {
    // A new response for each call keeps a payload buffer from being reused, which would hide its
    // allocation from the count.
    fnrt::messages::InvokeResponse response;
    benchmark::DoNotOptimize(function.Invoke(request, response));
    benchmark::DoNotOptimize(response.Payload.data());
  }
  CountAllocations(state, before);
}
BENCHMARK_CAPTURE(BM_Invoke, no_client_context, "");
BENCHMARK_CAPTURE(BM_Invoke, client_context, R"({"Client":{"app_title":"Notes"},"env":{"locale":"en"}})");

}  // namespace

BENCHMARK_MAIN();
