#pragma once

// How many CPUs the process may use: those of its affinity mask
// (sched_getaffinity), fewer when its cgroup's CPU quota (cpu.max) allows
// less time than that per period. At least 1.

#include <cstddef>
#include <string_view>

namespace fnrt::rpc {

std::size_t UsableCpus();

// The CPUs a cgroup's cpu.max line ("<quota> <period>", or "max <period>")
// allows, rounded up; 0 when it sets no bound or cannot be read.
std::size_t CpusOfQuota(std::string_view cpu_max);

}  // namespace fnrt::rpc
