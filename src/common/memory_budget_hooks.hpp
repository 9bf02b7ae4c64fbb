// Test hook of the memory budget (defined in memory_budget.cpp): the
// control-group reading, given the texts and the mount point to read instead
// of the live system's.
#pragma once

#include <cstdint>
#include <string>

namespace orvel {

// Smallest memory limit of the control groups named in `proc_cgroup` (text in
// the format of /proc/self/cgroup) on the cgroup file system mounted at
// `mount`: cgroup v2 memory.max under mount (or mount/unified), v1
// memory.limit_in_bytes under mount/memory, read for the group and each of
// its ancestors. UINT64_MAX when no limit is set or none can be read.
std::uint64_t cgroup_memory_limit(const std::string& proc_cgroup, const std::string& mount);

}  // namespace orvel
