#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestavox {

// How a block was obtained, which decides how it is given back.
enum mem_alloc_kind : uint32_t {
    KVOX_MEM_ALLOC_SHMGET = 1,         // System V shared memory in huge pages
    KVOX_MEM_ALLOC_MMAP_HUGETLB = 2,   // anonymous huge-page mapping
    KVOX_MEM_ALLOC_POSIX_MEMALIGN = 3, // page-aligned, zeroed
    KVOX_MEM_ALLOC_NEW = 4,            // plain array, not zeroed
};

// Owner of one large block: packet buffers, header templates, per-packet records and statistics
// rings are allocated once per stream and released by deleting their allocator.
class MemAllocator {
public:
    MemAllocator() = default;
    virtual ~MemAllocator();
    MemAllocator(const MemAllocator&) = delete;
    MemAllocator& operator=(const MemAllocator&) = delete;

    // The block, or null when every way failed. `actual` receives the bytes held (which may
    // exceed `size`) on success and is left alone on failure. An allocator is asked once.
    virtual void* allocateMemory(size_t size, size_t& actual) = 0;

    void* addr() const noexcept { return m_addr; }
    size_t len() const noexcept { return m_len; }
    uint32_t kind() const noexcept { return m_kind; }

protected:
    bool simpleNewAlloc(size_t size);

    void* m_addr = nullptr;
    size_t m_len = 0;
    uint32_t m_kind = KVOX_MEM_ALLOC_NEW;
};

// Huge pages are tried while this is true. A failed shared-memory huge-page request clears it,
// so that one run of failures warns once; destroying any Linux allocator sets it again. Threads
// creating and destroying allocators read and write it without a lock, hence the atomic.
extern std::atomic<bool> try_huge_mem_alloc;

// The platform factory: the allocator for this system. The caller owns it.
std::unique_ptr<MemAllocator> getMemAllocator();

} // namespace kestavox
