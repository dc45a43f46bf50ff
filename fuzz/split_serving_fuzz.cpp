// The serving path against the blocking reader on arbitrary streams cut at
// arbitrary points: the input's first byte gives the number of cuts (its low
// three bits), two bytes each give where, and the rest is the stream. The
// stream goes to a served connection piece by piece; after each piece, before
// the sending side ends, the replies (per Seq) and the close must be those of
// a reader that waits on a blocking socket for every message, given the same
// bytes; then the sending side ends and everything must agree. Any
// difference aborts with a description of it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "fnrt/rpc/log_sink.h"
#include "fnrt/rpc/service_registry.h"
#include "fnrt/rpc/serving_runtime.h"
#include "support/blocking_reference.h"
#include "support/serving_comparison.h"

namespace {

constexpr std::size_t kMaxStream = 8192;

fnrt::rpc::LogSink& Log() {
  static fnrt::rpc::StderrLogSink* const log = new fnrt::rpc::StderrLogSink;
  return *log;
}

const fnrt::rpc::ServiceRegistry& Registry() {
  static const fnrt::rpc::ServiceRegistry* const registry = [] {
    static test_support::EchoingFunction function;
    auto* r = new fnrt::rpc::ServiceRegistry;
    if (r->Register(function,
                    {fnrt::rpc::Method("Ping", &test_support::EchoingFunction::Ping),
                     fnrt::rpc::Method("Invoke", &test_support::EchoingFunction::Invoke)},
                    Log())) {
      std::abort();
    }
    return r;
  }();
  return *registry;
}

// One runtime for every input: the replies are compared decoded, so what the
// process has encoded before does not matter.
fnrt::rpc::ServingRuntime& Runtime() {
  static fnrt::rpc::ServingRuntime* const runtime = new fnrt::rpc::ServingRuntime;
  return *runtime;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut_count = data[0] & 7;
  const std::size_t head = 1 + 2 * cut_count;
  if (size <= head) return 0;
  const std::span<const std::uint8_t> stream(data + head, std::min(size - head, kMaxStream));
  std::vector<std::size_t> cuts{0};
  for (std::size_t i = 0; i < cut_count; ++i) {
    const std::size_t at = (std::size_t{data[1 + 2 * i]} << 8 | data[2 + 2 * i]) % stream.size();
    cuts.push_back(at);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  const std::vector<test_support::ReferenceEvent> events = test_support::RunBlockingReference(stream, true);
  test_support::ComparedConnection connection(Registry(), Log(), Runtime());
  if (const std::string why = connection.Feed(stream, true, events, cuts); !why.empty()) {
    std::fprintf(stderr, "the serving path differs from the blocking reader: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
