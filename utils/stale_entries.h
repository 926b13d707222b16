#pragma once

// Entries that a process makes in a folder every user shares (/dev/shm, /tmp), named after its
// pid, stay there when the process is killed before it can take them away. The next process of
// the same user finds them by name and removes them. Header only: the software adapter's
// libraries use it as well as the library.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace kestavox {

// True when no process `pid` exists. A process of another user still exists (EPERM), and so
// does a zombie, whose pid is not free yet.
inline bool process_gone(long pid) {
    return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// The pid in `name` when it reads prefix + decimal pid followed by `after` ('\0': the name ends
// there); 0 otherwise.
inline long pid_in_name(const std::string& name, const std::string& prefix, char after) {
    if (name.compare(0, prefix.size(), prefix) != 0)
        return 0;
    const char* digits = name.c_str() + prefix.size();
    if (*digits < '0' || *digits > '9')
        return 0;
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(digits, &end, 10);
    return errno == 0 && pid > 0 && *end == after ? pid : 0;
}

// True when `st` is an entry of file type `type` (S_IFDIR, S_IFREG) that this user made.
inline bool made_by_this_user(const struct stat& st, mode_t type) {
    return (st.st_mode & S_IFMT) == type && st.st_uid == geteuid();
}

// Calls `remove(folder + "/" + name, name)` for each entry of `folder` of file type `type`,
// named as pid_in_name reads it, that this user made and whose process is gone. Links are
// never followed: an entry is judged by itself.
template <typename Remove>
void remove_stale_entries(const std::string& folder, const std::string& prefix, char after,
                          mode_t type, Remove remove) {
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        const long pid = pid_in_name(name, prefix, after);
        if (pid == 0)
            continue;
        const std::string path = folder + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || !made_by_this_user(st, type) || !process_gone(pid))
            continue;
        remove(path, name);
    }
    closedir(dir);
}

} // namespace kestavox
