#include "fnrt/rpc/serving_runtime.h"

#include "fnrt/rpc/internal/connection_threads.h"

namespace fnrt::rpc {
namespace {

// Serving threads per usable CPU at most: enough that every busy connection
// has its own while they are about a few per CPU, few enough that a flood of
// them cannot make the process thrash.
constexpr std::size_t kThreadsPerCpu = 32;

}  // namespace

ServingRuntime::ServingRuntime(ThreadStart thread_start)
    : threads_(std::make_unique<ConnectionThreads>(thread_start, kThreadsPerCpu)) {}

ServingRuntime::~ServingRuntime() = default;

void ServingRuntime::OnQuiet(Quiet hook) { threads_->OnQuiet(hook); }
void ServingRuntime::StandBy() { threads_->StandBy(); }

std::size_t ServingRuntime::threads_started() const { return threads_->threads_started(); }
std::size_t ServingRuntime::parked() const { return threads_->parked(); }
std::size_t ServingRuntime::live_threads() const { return threads_->live_threads(); }
std::size_t ServingRuntime::idle_threads() const { return threads_->idle_threads(); }
std::size_t ServingRuntime::connections() const { return threads_->connections(); }
std::size_t ServingRuntime::taken_over() const { return threads_->taken_over(); }

}  // namespace fnrt::rpc
