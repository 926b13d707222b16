#pragma once

// Segments put under the statistics names before the library or a reader comes: by another
// user, or left by a process of ours that was killed. And processes to name in them: one that
// runs, one that is gone.

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "utils/stale_entries.h"

namespace kestavox::test {

constexpr uid_t k_nobody = 65534;

// A segment of `size` bytes with a pattern in it, given to `owner` with `mode`. Its descriptor
// stays open, so the test can tell whether the name was taken away (no link left) and whether
// anyone wrote to it.
class PlantedSegment {
public:
    PlantedSegment(std::string name, uid_t owner, mode_t mode, off_t size)
        : m_name("/" + std::move(name)), m_size(size) {
        // Made whole under a name of its own and then linked under the one asked for, so that
        // no publisher starting meanwhile sees it half made (still this user's, say).
        const std::string draft = "/kvox_test_draft." + std::to_string(getpid());
        m_fd = shm_open(draft.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
        if (m_fd < 0)
            return;
        std::string pattern(static_cast<size_t>(size), '\0');
        for (size_t i = 0; i < pattern.size(); i += 7)
            pattern[i] = static_cast<char>(0x5a ^ (i >> 3));
        // Every record type asked for, as a user who wants to read them would ask.
        if (size >= 80)
            pattern[72] = 0x1f;
        const bool made = ftruncate(m_fd, size) == 0 &&
                          pwrite(m_fd, pattern.data(), pattern.size(), 0) == size &&
                          fchown(m_fd, owner, owner) == 0 && fchmod(m_fd, mode) == 0;
        m_ok = made && link(("/dev/shm" + draft).c_str(), ("/dev/shm" + m_name).c_str()) == 0;
        shm_unlink(draft.c_str());
        m_before = contents();
        fstat(m_fd, &m_stat);
    }
    ~PlantedSegment() {
        if (m_fd < 0)
            return;
        if (named())
            shm_unlink(m_name.c_str());
        close(m_fd);
    }
    PlantedSegment(const PlantedSegment&) = delete;
    PlantedSegment& operator=(const PlantedSegment&) = delete;

    bool ok() const { return m_ok; }
    // The name still leads to this segment.
    bool named() const {
        struct stat st {};
        return fstat(m_fd, &st) == 0 && st.st_nlink > 0;
    }
    // Nothing about it changed: its name, bytes, size, owner and mode.
    bool untouched() const {
        struct stat st {};
        return named() && fstat(m_fd, &st) == 0 && st.st_size == m_stat.st_size &&
               st.st_uid == m_stat.st_uid && st.st_mode == m_stat.st_mode && contents() == m_before;
    }
    int fd() const { return m_fd; }

private:
    std::string contents() const {
        std::string bytes(static_cast<size_t>(m_size), '\0');
        const ssize_t n = pread(m_fd, bytes.data(), bytes.size(), 0);
        bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return bytes;
    }

    std::string m_name;
    off_t m_size;
    int m_fd = -1;
    bool m_ok = false;
    std::string m_before;
    struct stat m_stat {};
};

// A child that runs until the object goes.
class LiveProcess {
public:
    LiveProcess() {
        m_pid = fork();
        if (m_pid == 0) {
            pause();
            _exit(0);
        }
    }
    ~LiveProcess() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    LiveProcess(const LiveProcess&) = delete;
    LiveProcess& operator=(const LiveProcess&) = delete;
    uint32_t pid() const { return static_cast<uint32_t>(m_pid); }

private:
    pid_t m_pid;
};

// The pid of a child that has ended and been reaped: no process has it, until the system gives
// it out again (tests check process_gone before their verdict).
inline uint32_t gone_pid() {
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    return static_cast<uint32_t>(child);
}

} // namespace kestavox::test
