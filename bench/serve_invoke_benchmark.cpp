// One steady-state Invoke as a connection serves it, without the socket:
// the Request header decoded, the method found, the InvokeRequest decoded,
// the handler run through the Function service, the Response header and the
// InvokeResponse encoded. Beside it, the floor the same bytes allow: framing
// the call's two messages and copying a reply made beforehand, which is all
// a server that precomputes its reply does. Both report heap allocations per
// call.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "allocation_counter.h"
#include "fnrt/base/mutex.h"
#include "fnrt/fault/fault_catcher.h"
#include "fnrt/invocation/function_service.h"
#include "fnrt/rpc/call_context.h"
#include "fnrt/rpc/call_headers.h"
#include "fnrt/rpc/service_registry.h"
#include "fnrt/valuestream/decoder.h"
#include "fnrt/valuestream/encoder.h"
#include "replay_bytes.h"

namespace {

using fnrt::valuestream::Error;

std::pair<std::string, fnrt::base::Error> Hello() { return {"Hello World", fnrt::base::Error()}; }

class NoLog : public fnrt::rpc::LogSink {
 public:
  void WriteLine(std::string_view) override {}
};

// A platform's call as a load generator sends it: a 64-byte JSON event and
// the usual ids.
fnrt::messages::InvokeRequest PlatformCall() {
  fnrt::messages::InvokeRequest r;
  const std::string payload = "{\"k\":\"" + std::string(56, 'x') + "\"}";
  r.Payload.assign(payload.begin(), payload.end());
  r.RequestId = "beeb8da1-658e-4c67-b893-a2eefb32555e";
  r.XAmznTraceId = "Root=1-6b39d1db-71c18690ee42c90ba2eefb32;Parent=cf2a0b318bcc256c;Sampled=0";
  r.Deadline = {4'000'000'000, 0};
  r.InvokedFunctionArn = "arn:partition:lambda:region-1:123456789012:function:hello-world";
  return r;
}

// The first call of a connection (with its definitions) and a later one.
struct CallBytes {
  std::vector<std::uint8_t> first;
  std::vector<std::uint8_t> steady;
};
CallBytes MakeCallBytes() {
  fnrt::valuestream::TypeRegistry types;
  fnrt::valuestream::NameRegistry names;
  bench::CollectSink sink;
  fnrt::valuestream::SerialEncoder peer(sink, types, names);
  fnrt::rpc::Request header{"Function.Invoke", 1};
  const fnrt::messages::InvokeRequest argument = PlatformCall();
  CallBytes bytes;
  if (!peer.WriteValue(header) && !peer.WriteValue(argument)) bytes.first = sink.Take();
  header.Seq = 2;
  if (!peer.WriteValue(header) && !peer.WriteValue(argument)) bytes.steady = sink.Take();
  return bytes;
}

// Writes each reply as a connection does: under the send lock, the reply
// header refilled in place, then the body.
class EncodingReplies final : public fnrt::rpc::CallReplies {
 public:
  EncodingReplies(fnrt::valuestream::ByteSink& sink, fnrt::valuestream::TypeRegistry& types,
                  const fnrt::valuestream::NameRegistry& names)
      : encoder_(sink, types, names) {}

  void ReleaseReading() override {}
  void Send(const fnrt::rpc::Request& header, std::string_view error, const fnrt::valuestream::TypeInfo& type,
            const void* body) override {
    fnrt::base::MutexLock lock(mu_);
    reply_header_.ServiceMethod.assign(header.ServiceMethod);
    reply_header_.Seq = header.Seq;
    reply_header_.Error.assign(error);
    failed_ = failed_ || encoder_.WriteValue(reply_header_) || encoder_.WriteValue(type, body);
  }
  void ArgumentNotArrived() override { failed_ = true; }
  bool failed() const { return failed_; }

 private:
  fnrt::base::Mutex mu_;
  fnrt::valuestream::SerialEncoder encoder_;
  fnrt::rpc::Response reply_header_;
  bool failed_ = false;
};

void BM_ServeInvoke(benchmark::State& state) {
  fnrt::fault::PrepareThreadForFaults();
  NoLog log;
  const fnrt::invocation::FunctionEnvironment environment;
  fnrt::invocation::Function function{fnrt::invocation::HandlerWrapper(Hello), environment};
  fnrt::rpc::ServiceRegistry registry;
  if (registry.Register(function,
                        {fnrt::rpc::Method("Invoke", &fnrt::invocation::Function::Invoke),
                         fnrt::rpc::QuickMethod("Ping", &fnrt::invocation::Function::Ping)},
                        log)) {
    state.SkipWithError("registering the service failed");
    return;
  }
  const fnrt::rpc::ServiceRegistry::Found found = registry.Find("Function", "Invoke");

  CallBytes bytes = MakeCallBytes();
  const double wire_bytes = static_cast<double>(bytes.steady.size());
  fnrt::valuestream::TypeRegistry types;
  fnrt::valuestream::NameRegistry names;
  bench::ReplaySource source(std::move(bytes.first), std::move(bytes.steady));
  fnrt::valuestream::StreamDecoder decoder(source, types, names);
  bench::CollectSink sink;
  EncodingReplies replies(sink, types, names);
  const auto one_call = [&] {
    sink.Clear();
    fnrt::rpc::Request header;
    if (decoder.ReadValue(header) || header.ServiceMethod != "Function.Invoke") {
      state.SkipWithError("decoding the header failed");
      return;
    }
    fnrt::rpc::CallContext context(decoder, header, replies);
    found.method->serve(context);
  };
  one_call();  // the first call carries the definitions, its reply too
  one_call();
  const std::uint64_t before = bench::allocations.load();
  for (auto _ : state) {
    one_call();
    benchmark::DoNotOptimize(sink.size());
  }
  if (replies.failed()) state.SkipWithError("a reply failed");
  state.counters["allocs_per_call"] =
      static_cast<double>(bench::allocations.load() - before) / static_cast<double>(state.iterations());
  state.counters["wire_bytes_per_call"] = wire_bytes;
  state.counters["reply_bytes"] = static_cast<double>(sink.size());
}
BENCHMARK(BM_ServeInvoke);

// The length in front of a message: one byte below 0x80, else the negated
// count of big-endian bytes that follow. False when it does not fit `data`.
bool MessageLength(std::span<const std::uint8_t> data, std::size_t& at, std::size_t& length) {
  if (at >= data.size()) return false;
  const std::uint8_t first = data[at++];
  if (first < 0x80) {
    length = first;
    return true;
  }
  const std::size_t count = 256 - first;
  if (count > sizeof(std::size_t) || data.size() - at < count) return false;
  length = 0;
  for (std::size_t i = 0; i < count; ++i) length = (length << 8) | data[at++];
  return true;
}

void BM_FrameAndCopyReply(benchmark::State& state) {
  // The steady reply's bytes, as the service writes them.
  std::vector<std::uint8_t> reply;
  {
    fnrt::valuestream::TypeRegistry types;
    fnrt::valuestream::NameRegistry names;
    bench::CollectSink sink;
    fnrt::valuestream::SerialEncoder encoder(sink, types, names);
    fnrt::rpc::Response header{"Function.Invoke", 1, ""};
    fnrt::messages::InvokeResponse body;
    const std::string_view json = "\"Hello World\"";
    body.Payload.assign(json.begin(), json.end());
    (void)encoder.WriteValue(header);
    (void)encoder.WriteValue(body);
    sink.Clear();
    header.Seq = 2;
    if (encoder.WriteValue(header) || encoder.WriteValue(body))
      state.SkipWithError("encoding the reply failed");
    reply = sink.Take();
  }
  CallBytes bytes = MakeCallBytes();
  const double wire_bytes = static_cast<double>(bytes.steady.size());
  bench::ReplaySource source({}, std::move(bytes.steady));
  std::vector<std::uint8_t> buffer(64 * 1024);
  bench::CollectSink sink;
  const std::uint64_t before = bench::allocations.load();
  for (auto _ : state) {
    sink.Clear();
    std::size_t got = 0;
    (void)source.Read(buffer, got);
    const std::span<const std::uint8_t> call(buffer.data(), got);
    std::size_t at = 0;
    for (int message = 0; message < 2; ++message) {
      std::size_t length = 0;
      if (!MessageLength(call, at, length) || call.size() - at < length) {
        state.SkipWithError("framing failed");
        break;
      }
      at += length;
    }
    (void)sink.Write(reply);
    benchmark::DoNotOptimize(sink.size());
  }
  state.counters["allocs_per_call"] =
      static_cast<double>(bench::allocations.load() - before) / static_cast<double>(state.iterations());
  state.counters["wire_bytes_per_call"] = wire_bytes;
  state.counters["reply_bytes"] = static_cast<double>(sink.size());
}
BENCHMARK(BM_FrameAndCopyReply);

}  // namespace

BENCHMARK_MAIN();
