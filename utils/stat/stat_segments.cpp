/*
 * Housekeeping for the statistics shared-memory names under k_shm_folder.
 * remove_stale_stat_segments sweeps away data and control segments left behind by processes of
 * this user that are gone. free_stat_segment_name decides before an exclusive creation whether a
 * name can be used, clearing this user's leftovers. process_file_owner reads which uid a process's
 * new files get.
 */
#include "utils/stat/stat_segments.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "utils/logger/kesta_logger.h"
#include "utils/stale_entries.h"
#include "utils/stat/stat_message.h"

namespace kestavox {

void remove_stale_stat_segments() {
    // Only regular files named prefix plus pid, with nothing after the pid, made by this user and
    // whose process is gone, are passed on; the lambda removes each one by its shm name, "/" plus
    // the entry, rather than by path.
    for (const char* prefix : {k_stat_data_prefix, k_stat_control_prefix})
        remove_stale_entries(k_shm_folder, prefix, '\0', S_IFREG,
                             [](const std::string&, const std::string& name) {
                                 if (shm_unlink(("/" + name).c_str()) == 0)
                                     KLOG_DEBUG("removed {}, left by a process that is gone", name);
                             });
}

// Returns true when the name is free or was freed, and false when statistics must stay off. A
// leftover carrying this process's own pid counts as stale and is removed.
bool free_stat_segment_name(const std::string& name, uint32_t pid) {
    const std::string path = std::string(k_shm_folder) + "/" + name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return true; // nothing there; should it appear now, the exclusive creation fails
    if (!made_by_this_user(st, S_IFREG)) {
        KLOG_WARN("{} exists and was not made by this user (owner uid {}, mode {:o}): statistics "
                  "are off for this start",
                  path, st.st_uid, st.st_mode & 07777);
        return false;
    }
    if (static_cast<pid_t>(pid) != getpid() && !process_gone(pid)) {
        KLOG_WARN("{} belongs to process {}, which still runs: statistics are off for this start",
                  path, pid);
        return false;
    }
    // ENOENT means the name vanished in the meantime, which still leaves it free.
    if (shm_unlink(("/" + name).c_str()) != 0 && errno != ENOENT) {
        KLOG_WARN("{} is a leftover of this user and cannot be removed (errno {}): statistics are "
                  "off for this start",
                  path, errno);
        return false;
    }
    KLOG_DEBUG("removed {}, a leftover of this user", path);
    return true;
}

bool process_file_owner(uint32_t pid, uid_t& uid) {
    // When the process does not exist the stream fails to open, getline yields nothing and the
    // result is false.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 4, "Uid:") != 0)
            continue;
        // Real, effective, saved and file-system uid: the last one owns what the process creates.
        std::istringstream fields(line.substr(4));
        // For example, "Uid:\t1000\t1000\t1000\t1001" yields 1001; a line with fewer than four
        // numbers returns false.
        unsigned long ids[4];
        for (unsigned long& id : ids)
            if (!(fields >> id))
                return false;
        uid = static_cast<uid_t>(ids[3]);
        return true;
    }
    return false;
}

} // namespace kestavox
