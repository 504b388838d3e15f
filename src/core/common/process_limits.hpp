// What this process may use of the computer: the CPUs it may run on and the file descriptors it may
// hold. Thread counts and connection caps are sized from here, never from the computer's whole
// hardware, so that a process pinned to two cores or given a CPU quota runs two busy threads, not
// eight.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

namespace corvane {

// The CPUs this process may use: those of its affinity mask (sched_getaffinity), fewer when a cgroup
// CPU quota allows less (rounded up). At least 1.
unsigned usable_cpus();

// The node's io threads: one per CPU this process may use (usable_cpus), at least 2 and at most 8.
unsigned io_thread_count();

// The CPUs a cgroup quota allows, rounded up: from cgroup v2's cpu.max ("<quota> <period>", "max"
// for none) or cgroup v1's quota and period in microseconds (-1 for none). Nothing when no quota is
// set or the text does not read.
std::optional<unsigned> cpus_of_cgroup_v2(std::string_view cpu_max);
std::optional<unsigned> cpus_of_cgroup_v1(std::string_view quota_us, std::string_view period_us);

// Raises the soft limit of open file descriptors to the hard limit; returns the soft limit in force
// afterwards (the old one when it cannot be raised).
std::size_t raise_descriptor_limit();

// The soft limit of open file descriptors in force.
std::size_t descriptor_limit();

}  // namespace corvane
