// What a call costs the serving process when the peer's definitions make it
// fail, against well-formed calls measured side by side in the same run.
// Each batch of calls goes through a served connection (ServeConnectionAsync
// on one end of a socket pair), pipelined: a thread sends the calls while the
// replies are read. The time is the process's CPU time per call, client side
// included (it is the same reading of replies in every case).
//
//   WellFormedInvoke       31-byte Invoke calls, answered with the payload
//   LongNameRefusal        one wire type of a 1 MiB name whose Payload has
//                          the wrong kind, then 31-byte Invoke calls of it
//   CycledFailedMatch/K    K wire types of 5,000 fields, the last without a
//                          name, and calls cycling through them
//
// Counters: cpu_us_per_call; x_well_formed, that over the well-formed call's
// (goal: at most 2); reply_bytes_per_call (goal for the refusals: at most
// 2 KiB).

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fnrt/base/record.h"
#include "fnrt/invocation/messages.h"
#include "fnrt/rpc/call_headers.h"
#include "fnrt/rpc/log_sink.h"
#include "fnrt/rpc/serve.h"
#include "fnrt/rpc/service_registry.h"
#include "fnrt/rpc/serving_runtime.h"
#include "fnrt/valuestream/decoder.h"
#include "fnrt/valuestream/type_ids.h"

namespace bench_failed_match {

using Bytes = std::vector<std::uint8_t>;
using fnrt::base::Error;
using fnrt::valuestream::TypeId;

struct Function {
  Error Invoke(const fnrt::messages::InvokeRequest&, fnrt::messages::InvokeResponse& reply) const {
    static constexpr std::string_view kHello = "\"Hello World\"";
    reply.Payload.assign(kHello.begin(), kHello.end());
    return Error();
  }
};
FN_RECORD_DESCRIPTION(Function, "Function", "bench_failed_match")

// ---- the calls, written by hand

void AppendUint(Bytes& out, std::uint64_t u) {
  if (u <= 0x7F) {
    out.push_back(static_cast<std::uint8_t>(u));
    return;
  }
  int n = 0;
  for (std::uint64_t v = u; v != 0; v >>= 8) ++n;
  out.push_back(static_cast<std::uint8_t>(256 - n));
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
}
void AppendInt(Bytes& out, std::int64_t i) {
  AppendUint(out, i < 0 ? (~static_cast<std::uint64_t>(i) << 1) | 1 : static_cast<std::uint64_t>(i) << 1);
}
void AppendString(Bytes& out, std::string_view s) {
  AppendUint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}
void AppendMessage(Bytes& out, const Bytes& body) {
  AppendUint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}
void AppendRecordDefinition(Bytes& out, TypeId id, std::string_view name,
                            const std::vector<std::pair<std::string, TypeId>>& fields) {
  Bytes body;
  AppendInt(body, -id);
  body.insert(body.end(), {0x03, 0x01, 0x01});
  AppendString(body, name);
  body.push_back(0x01);
  AppendInt(body, id);
  body.push_back(0x00);
  body.push_back(0x01);
  AppendUint(body, fields.size());
  for (const auto& [field, type] : fields) {
    body.push_back(0x01);
    AppendString(body, field);
    body.push_back(0x01);
    AppendInt(body, type);
    body.push_back(0x00);
  }
  body.insert(body.end(), {0x00, 0x00});
  AppendMessage(out, body);
}

constexpr TypeId kHeader = 1000;
void AppendCall(Bytes& out, TypeId argument, std::uint64_t seq) {
  Bytes header;
  AppendInt(header, kHeader);
  header.push_back(0x01);
  AppendString(header, "Function.Invoke");
  header.push_back(0x01);
  AppendUint(header, seq);
  header.push_back(0x00);
  AppendMessage(out, header);
  Bytes value;
  AppendInt(value, argument);
  value.push_back(0x00);
  AppendMessage(out, value);
}
Bytes HeaderDefinition() {
  Bytes out;
  AppendRecordDefinition(out, kHeader, "Request", {{"ServiceMethod", 6}, {"Seq", 3}});
  return out;
}

// ---- a served connection

class Served {
 public:
  Served() : source_(*this), decoder_(source_, peer_types_, peer_names_) {
    (void)registry_.Register(function_, {fnrt::rpc::Method("Invoke", &Function::Invoke)}, log_);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    fd_ = fds[1];
    fnrt::rpc::ServeConnectionAsync(fds[0], registry_, log_, runtime_);
  }
  ~Served() { ::close(fd_); }

  // Sends `calls` from another thread and reads `count` replies; the
  // process CPU seconds it took.
  double Run(const Bytes& calls, std::size_t count) {
    const double before = CpuSeconds();
    std::thread writer([&] { Send(calls); });
    for (std::size_t i = 0; i < count; ++i) {
      fnrt::rpc::Response header;
      if (decoder_.ReadValue(header) || decoder_.DiscardValue()) {
        failed_ = true;
        break;
      }
      last_error_ = std::move(header.Error);
    }
    writer.join();
    return CpuSeconds() - before;
  }
  bool failed() const { return failed_; }
  const std::string& last_error() const { return last_error_; }
  std::uint64_t received() const { return received_; }

 private:
  static double CpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
  }
  void Send(const Bytes& bytes) const {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  class Replies final : public fnrt::valuestream::ByteSource {
   public:
    explicit Replies(Served& s) : s_(s) {}
    Error Read(std::span<std::uint8_t> into, std::size_t& got) override {
      const ssize_t n = ::recv(s_.fd_, into.data(), into.size(), 0);
      got = n > 0 ? static_cast<std::size_t>(n) : 0;
      s_.received_ += got;
      if (n == 0) return fnrt::base::EndOfStream();
      if (n < 0) return Error::Text("recv failed");
      return Error();
    }

   private:
    Served& s_;
  };

  fnrt::rpc::StderrLogSink log_;
  Function function_;
  fnrt::rpc::ServiceRegistry registry_;
  fnrt::rpc::ServingRuntime runtime_;
  int fd_ = -1;
  fnrt::valuestream::TypeRegistry peer_types_;
  fnrt::valuestream::NameRegistry peer_names_;
  Replies source_;
  fnrt::valuestream::StreamDecoder decoder_;
  std::uint64_t received_ = 0;
  bool failed_ = false;
  std::string last_error_;
};

double well_formed_us = 0;  // measured first, for the others' ratio

// Runs batches of `calls` (`count` calls each) after `first`, and reports;
// the `baseline` run sets what the others are compared with.
void RunBatches(benchmark::State& state, const Bytes& first, std::size_t first_count, const Bytes& calls,
                std::size_t count, bool baseline = false) {
  Served served;
  served.Run(first, first_count);  // definitions, and each failure found once
  const std::uint64_t received_before = served.received();
  double cpu = 0;
  for (auto _ : state) {
    const double seconds = served.Run(calls, count);
    state.SetIterationTime(seconds);
    cpu += seconds;
  }
  if (served.failed()) state.SkipWithError("a reply was not read");
  const double calls_run = static_cast<double>(state.iterations()) * static_cast<double>(count);
  const double us = cpu / calls_run * 1e6;
  state.counters["cpu_us_per_call"] = us;
  state.counters["reply_bytes_per_call"] =
      static_cast<double>(served.received() - received_before) / calls_run;
  state.SetLabel(served.last_error().substr(0, 60));
  if (baseline) {
    well_formed_us = us;  // the last run is the one reported
  } else if (well_formed_us > 0) {
    state.counters["x_well_formed"] = us / well_formed_us;
  }
}

constexpr std::size_t kBatch = 2000;

void BM_WellFormedInvoke(benchmark::State& state) {
  constexpr TypeId kInvoke = 1001;
  Bytes first = HeaderDefinition();
  AppendRecordDefinition(first, kInvoke, "InvokeRequest", {{"Payload", 5}});
  AppendCall(first, kInvoke, 1);
  Bytes calls;
  for (std::size_t i = 0; i < kBatch; ++i) AppendCall(calls, kInvoke, 2 + i);
  RunBatches(state, first, 1, calls, kBatch, /*baseline=*/true);
}

void BM_LongNameRefusal(benchmark::State& state) {
  constexpr TypeId kLongNamed = 1002;
  Bytes first = HeaderDefinition();
  AppendRecordDefinition(first, kLongNamed, std::string(1 << 20, 'N'), {{"Payload", 6}});
  AppendCall(first, kLongNamed, 1);
  Bytes calls;
  for (std::size_t i = 0; i < kBatch; ++i) AppendCall(calls, kLongNamed, 2 + i);
  RunBatches(state, first, 1, calls, kBatch);
}

void BM_CycledFailedMatch(benchmark::State& state) {
  const auto types = static_cast<TypeId>(state.range(0));
  constexpr int kFields = 5000;
  constexpr TypeId kFirst = 2000;
  std::vector<std::pair<std::string, TypeId>> fields;
  for (int i = 0; i < kFields; ++i) fields.emplace_back(i + 1 < kFields ? "F" + std::to_string(i) : "", 2);
  Bytes first = HeaderDefinition();
  Bytes cycle;
  for (TypeId id = kFirst; id < kFirst + types; ++id) {
    AppendRecordDefinition(first, id, "T" + std::to_string(id), fields);
    AppendCall(cycle, id, 1);
  }
  first.insert(first.end(), cycle.begin(), cycle.end());
  RunBatches(state, first, static_cast<std::size_t>(types), cycle, static_cast<std::size_t>(types));
}

}  // namespace bench_failed_match

BENCHMARK(bench_failed_match::BM_WellFormedInvoke)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(bench_failed_match::BM_LongNameRefusal)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(bench_failed_match::BM_CycledFailedMatch)
    ->Arg(1024)
    ->Arg(1025)
    ->Arg(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
