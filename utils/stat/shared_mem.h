#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include <sys/types.h>

namespace kestavox {

// How a segment is mapped. The library maps its own segments with READ | WRITE | CREATE, a
// monitoring process with READ | WRITE.
enum shmem_ctrl : uint32_t {
    KVOX_SHMEM_READ = 0x1,
    KVOX_SHMEM_WRITE = 0x2,  // open read-write and map writable; without it read-only
    KVOX_SHMEM_CREATE = 0x8, // create the segment, and remove its name with the mapping
};

// One POSIX shared-memory segment, mapped for the object's life.
class shared_mem {
public:
    // Maps `size` bytes, rounded up to pages, of "/" + name. A creator makes a new segment of
    // that size, mode 0600, and fails when the name exists; anyone else never resizes it under
    // its creator and refuses anything but a segment at least that large. Throws
    // KestaVoxException on failure.
    shared_mem(const char* name, shmem_ctrl flags, uint64_t size);
    virtual ~shared_mem();
    shared_mem(const shared_mem&) = delete;
    shared_mem& operator=(const shared_mem&) = delete;

    void* addr() const noexcept { return m_addr; }
    uint64_t length() const noexcept { return m_length; }
    const std::string& name() const noexcept { return m_name; }
    // The user the segment belonged to when it was opened.
    uid_t owner() const noexcept { return m_owner; }

private:
    void fail(const char* what);

    int m_fd = -1;
    shmem_ctrl m_flags;
    // The creating process: only it removes the name, never a child forked from it.
    pid_t m_creator = 0;
    uint64_t m_length = 0;
    std::string m_name;
    void* m_addr = nullptr;
    uid_t m_owner = 0;
};

} // namespace kestavox
