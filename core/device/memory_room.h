#pragma once

#include <cstdint>
#include <string>

namespace kestavox {

// How many bytes of ordinary memory (not huge pages) one more block may take and still be held.
// Packet memory is filled when it is allocated: a block larger than this does not fail its
// allocation, since the kernel promises more than it has, but gets the process killed while it
// is being filled. The room is the smallest of:
//  - the memory the kernel can give without swapping (MemAvailable; without that figure, the
//    machine's memory): the adapter writes into the block, so it must stay resident;
//  - what the address-space limit (RLIMIT_AS) leaves above the process's present size;
//  - what the memory limit of the process's control group, and of every group above it, leaves
//    above the group's use, not counting the inactive file cache that the kernel gives up first
//    (cgroup v2 memory.max, v1 memory.limit_in_bytes).
// The locked-memory limit is no bound: the one way that locks (System V huge pages) falls back to
// ordinary memory when it cannot lock.
struct MemoryRoom {
    uint64_t bytes = UINT64_MAX;
    const char* bound = "no limit"; // which figure set `bytes`
};

// Where the figures are read. Tests point them at small fixtures while no stream is being made.
struct MemorySources {
    std::string proc = "/proc";
    std::string cgroup = "/sys/fs/cgroup";
};
extern MemorySources g_memory_sources;

MemoryRoom memory_room(const MemorySources& sources = g_memory_sources);

// Bytes of huge pages of the default size that are free and not reserved: blocks placed there
// take nothing from the room above.
uint64_t free_huge_page_bytes(const MemorySources& sources = g_memory_sources);

// True when blocks of `bytes` in all fit the free huge pages and the room together; otherwise
// logs, for `what`, the figure that refuses them.
bool memory_can_hold(uint64_t bytes, const char* what);

} // namespace kestavox
