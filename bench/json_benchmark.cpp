// The JSON writer on the reply path of every invocation, and the client
// context reader on the path of every invocation that carries one.

#include <benchmark/benchmark.h>

#include <string>

#include "fnrt/invocation/client_context.h"
#include "fnrt/invocation/messages.h"
#include "fnrt/json/writer.h"

namespace {

void BM_AppendJsonString_HelloWorld(benchmark::State& state) {
  fnrt::messages::Bytes out;
  for (auto _ : state) {
    // Emptying one buffer rather than making a new one keeps its growth out of nearly all
    // iterations, so the escaping itself is timed.
    out.clear();
    benchmark::DoNotOptimize(fnrt::json::AppendJsonString("Hello World", out));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendJsonString_HelloWorld);

void BM_AppendJsonString_MixedText(benchmark::State& state) {
  std::string text;
  // Mixes plain ASCII, the HTML characters <, > and &, two-byte letters, the line separator
  // U+2028, a newline and a byte that is not valid UTF-8. One copy is 31 bytes, so the text has
  // 1984.
  for (int i = 0; i < 64; ++i) text += "plain ascii <tag> & \xc3\xa9t\xc3\xa9 \xe2\x80\xa8\n\xff";
  fnrt::messages::Bytes out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(fnrt::json::AppendJsonString(text, out));
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the bytes of the input, not the output, whose length changes with the escaping.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_AppendJsonString_MixedText);

void BM_ReadClientContext_Typical(benchmark::State& state) {
  const std::string json =
      R"({"Client":{"installation_id":"0b5c3f1e-7d2a-4c8e-9f10-2a3b4c5d6e7f",)"
      R"("app_title":"Example","app_version_code":"42","app_package_name":"org.example.app"},)"
      R"("env":{"platform":"Android","locale":"en_GB","model":"Pixel"},"custom":{"k":"v"}})";
  for (auto _ : state) {
    // Starts empty each time, so no iteration profits from strings filled by the one before.
    fnrt::invocation::ClientContextInfo info;
    benchmark::DoNotOptimize(fnrt::invocation::ReadClientContext(json, info));
    benchmark::DoNotOptimize(info);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_ReadClientContext_Typical);

// Opens `depth` arrays and closes them again: an argument of 1,000,000 makes 2,000,000 bytes, a
// million levels deep. The result is not checked, so a refusal would be timed just like a success.
void BM_ReadClientContext_DeepArray(benchmark::State& state) {
  const std::size_t depth = static_cast<std::size_t>(state.range(0));
  const std::string json = std::string(depth, '[') + std::string(depth, ']');
  for (auto _ : state) {
    fnrt::invocation::ClientContextInfo info;
    benchmark::DoNotOptimize(fnrt::invocation::ReadClientContext(json, info));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_ReadClientContext_DeepArray)->Arg(1'000'000);

}  // namespace

BENCHMARK_MAIN();
