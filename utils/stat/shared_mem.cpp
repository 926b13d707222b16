#include "utils/stat/shared_mem.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/kestavox_exceptions.h"
#include "utils/os_helpers.h"

namespace kestavox {

shared_mem::shared_mem(const char* name, shmem_ctrl flags, uint64_t size)
    : m_flags(flags), m_creator(getpid()), m_name(std::string("/") + name) {
    const bool create = flags & KVOX_SHMEM_CREATE;
    const bool writable = flags & KVOX_SHMEM_WRITE;
    const uint64_t page = static_cast<uint64_t>(get_page_size());
    m_length = (size + page - 1) / page * page;

    // A creator makes a new segment or none: a name that already exists may be another user's
    // (every user can create names here), and its owner could read what is published or shrink
    // it under the mapping. Whoever only attaches never blocks on a planted FIFO, and takes
    // nothing but a regular file.
    const int access = writable ? O_RDWR : O_RDONLY;
    m_fd = shm_open(m_name.c_str(), create ? O_CREAT | O_EXCL | access : O_NONBLOCK | access, 0600);
    if (m_fd < 0)
        fail("can't create shared memory");
    struct stat st;
    if (create) {
        if (ftruncate(m_fd, static_cast<off_t>(m_length)) != 0)
            fail("can't set size of shared memory");
        if (fstat(m_fd, &st) != 0)
            fail("can't set size of shared memory");
    } else {
        // The segment belongs to a running process: shrinking it would make that process
        // fault on its next write past the new end, so it is only measured. Only the size
        // asked for is mapped (and pre-faulted), however large the file claims to be.
        if (fstat(m_fd, &st) != 0)
            fail("can't set size of shared memory");
        if (!S_ISREG(st.st_mode)) {
            errno = EINVAL;
            fail("shared memory is not a memory segment");
        }
        if (st.st_size <= 0 || static_cast<uint64_t>(st.st_size) < m_length) {
            errno = EINVAL;
            fail("shared memory is smaller than expected");
        }
    }
    m_owner = st.st_uid;
    void* p = mmap(nullptr, m_length, PROT_READ | (writable ? PROT_WRITE : 0),
                   MAP_SHARED | MAP_POPULATE, m_fd, 0);
    if (p == MAP_FAILED)
        fail("can't map shared memory");
    m_addr = p;
}

void shared_mem::fail(const char* what) {
    const int err = errno;
    if (m_fd >= 0) {
        close(m_fd);
        m_fd = -1;
        if (m_flags & KVOX_SHMEM_CREATE)
            shm_unlink(m_name.c_str());
    }
    throw KestaVoxException(std::string(what) + " " + m_name + ": " + std::strerror(err),
                            KVOX_ERR_NO_MEMORY);
}

namespace {

// True when `name` still names the segment open on `fd`: a later creator of the same name
// keeps its segment when an older mapping goes.
bool names_this_segment(const std::string& name, int fd) {
    struct stat mine, named;
    const int other = shm_open(name.c_str(), O_RDONLY, 0);
    if (other < 0)
        return false;
    const bool same = fstat(fd, &mine) == 0 && fstat(other, &named) == 0 &&
                      mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
    close(other);
    return same;
}

} // namespace

shared_mem::~shared_mem() {
    if (m_addr)
        munmap(m_addr, m_length);
    if (m_fd >= 0) {
        if ((m_flags & KVOX_SHMEM_CREATE) && getpid() == m_creator &&
            names_this_segment(m_name, m_fd))
            shm_unlink(m_name.c_str());
        close(m_fd);
    }
}

} // namespace kestavox
