#pragma once

// Who may own the statistics segments of a process. Their names are known in advance and every
// user may create names in /dev/shm, so a name is trusted only for what its owner shows.

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace kestavox {

// Where the system keeps POSIX shared-memory segments, one file per name.
constexpr const char* k_shm_folder = "/dev/shm";

// Removes the statistics segments of this user's processes that no longer run: a killed process
// could not take its segments away.
void remove_stale_stat_segments();

// Makes `name` (without the leading "/") free for a new segment of process `pid`: true when no
// such segment exists, or when the one there is a leftover of this user and has been removed.
// A leftover is a segment this user made for a process that no longer runs, or for this very
// process, since no other running process can hold its pid. Anything else (another user's
// segment, a running process's) is refused with a warning: false.
bool free_stat_segment_name(const std::string& name, uint32_t pid);

// The user that owns the files process `pid` creates (its file-system uid); false when there is
// no such process.
bool process_file_owner(uint32_t pid, uid_t& uid);

} // namespace kestavox
