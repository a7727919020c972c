#pragma once
// The cores the process may run on: those of its CPU affinity, within its control group's CPU
// quota. Pinned (taskset, cpuset) or limited (a container's --cpus, systemd's CPUQuota=), a
// process that sized its threads and pools by the machine's cores would hold many times what it
// can keep busy.
#include <cstddef>
#include <optional>
#include <string_view>

namespace kivo::descriptors {

// The cores of the calling thread's affinity, lowered to the quota of the process's control
// group (each level of it, up to the root of its hierarchy) rounded up; at least 1. Read anew at
// each call.
std::size_t usable_cores();

// The cores a quota gives: a cgroup v2 `cpu.max` text ("max 100000", "150000 100000"), or a
// cgroup v1 pair of cpu.cfs_quota_us and cpu.cfs_period_us. Nothing without a quota, or for a
// text that is not one.
std::optional<double> quota_cores(std::string_view cpu_max);
std::optional<double> quota_cores(std::string_view cfs_quota_us, std::string_view cfs_period_us);

// What usable_cores answers for `affinity` cores and the smallest of the quotas.
std::size_t cores_within(std::size_t affinity, std::optional<double> quota);

}  // namespace kivo::descriptors
