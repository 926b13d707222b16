#include "tools/media/status_text.h"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kestavox::media {

const char* status_name(kvox_status_t rc) {
    // Spelled by the compiler from the enumerators themselves, so no name can be mistyped; a
    // status the header gains and this switch lacks is a -Wswitch warning, and the test that
    // reads the header fails.
#define KVOX_STATUS_NAME(s)                                                                        \
    case s:                                                                                        \
        return #s;
    switch (rc) {
        KVOX_STATUS_NAME(KVOX_OK)
        KVOX_STATUS_NAME(KVOX_ERR_UNAVAILABLE)
        KVOX_STATUS_NAME(KVOX_ERR_NO_FREE_CHUNK)
        KVOX_STATUS_NAME(KVOX_ERR_NO_CHUNK_TO_SEND)
        KVOX_STATUS_NAME(KVOX_ERR_SEND_QUEUE_FULL)
        KVOX_STATUS_NAME(KVOX_ERR_NO_MEMORY)
        KVOX_STATUS_NAME(KVOX_ERR_NOT_INITIALIZED)
        KVOX_STATUS_NAME(KVOX_ERR_NOT_IMPLEMENTED)
        KVOX_STATUS_NAME(KVOX_ERR_NO_SUITABLE_DEVICE)
        KVOX_STATUS_NAME(KVOX_ERR_BUSY)
        KVOX_STATUS_NAME(KVOX_ERR_HW_ISSUE)
        KVOX_STATUS_NAME(KVOX_ERR_INTERNAL)
        KVOX_STATUS_NAME(KVOX_ERR_NOT_READY)
        KVOX_STATUS_NAME(KVOX_ERR_STEERING)
        KVOX_STATUS_NAME(KVOX_ERR_WRONG_STREAM_TYPE)
        KVOX_STATUS_NAME(KVOX_ERR_RX_BAD_PACKET)
        KVOX_STATUS_NAME(KVOX_ERR_MEM_REGISTRATION)
        KVOX_STATUS_NAME(KVOX_ERR_LIBRARY_LOAD)
        KVOX_STATUS_NAME(KVOX_ERR_RESOURCE_LIMIT)
        KVOX_STATUS_NAME(KVOX_ERR_NOT_SUPPORTED)
        KVOX_STATUS_NAME(KVOX_ERR_PTP_CLOCK_INIT)
        KVOX_STATUS_NAME(KVOX_ERR_BAD_PARAM_MIX)
        KVOX_STATUS_NAME(KVOX_ERR_BAD_PARAM_1)
        KVOX_STATUS_NAME(KVOX_ERR_BAD_PARAM_2)
        KVOX_STATUS_NAME(KVOX_ERR_BAD_PARAM_3)
        KVOX_STATUS_NAME(KVOX_ERR_BAD_PARAM_4)
        KVOX_STATUS_NAME(KVOX_ERR_BAD_PARAM_5)
        KVOX_STATUS_NAME(KVOX_ERR_BAD_PARAM_6)
        KVOX_STATUS_NAME(KVOX_ERR_SIGNAL_EXIT)
        KVOX_STATUS_NAME(KVOX_ERR_NO_PTP_RT_CLOCK)
    }
#undef KVOX_STATUS_NAME
    return nullptr;
}

std::string status_text(const char* call, kvox_status_t rc) {
    std::string text = std::string(call) + " answered " + std::to_string(static_cast<int>(rc));
    if (const char* name = status_name(rc))
        text += std::string(" (") + name + ")";
    return text;
}

std::string library_log_path() {
    // The library keeps its log open while it is started: the file it names in the setting
    // (resolved, as the descriptor's link is), or one of its default names for this process.
    std::string wanted;
    if (const char* set = std::getenv("KESTAVOX_LOG_FILE"); set && *set) {
        char resolved[PATH_MAX];
        if (realpath(set, resolved))
            wanted = resolved;
    }
    const std::string default_prefix = "/tmp/kestavox_";
    const std::string default_suffix = "_" + std::to_string(getpid()) + ".log";
    std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir("/proc/self/fd"), closedir);
    if (!fds)
        return {};
    std::string found;
    while (const dirent* e = readdir(fds.get())) {
        char target[PATH_MAX];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n <= 0)
            continue;
        const std::string path(target, static_cast<size_t>(n));
        if (!wanted.empty() && path == wanted)
            return path;
        if (path.size() > default_prefix.size() + default_suffix.size() &&
            path.compare(0, default_prefix.size(), default_prefix) == 0 &&
            path.compare(path.size() - default_suffix.size(), default_suffix.size(),
                         default_suffix) == 0)
            found = path;
    }
    return found;
}

} // namespace kestavox::media
