/*
 * Gets one block per allocator, trying in turn a huge-page mmap, a System V huge-page segment,
 * page-aligned zeroed memory and finally the base class's plain array. Huge pages are tried only
 * for blocks of at least one huge page and while try_huge_mem_alloc is set; the aligned path first
 * checks that the system can hold the size. Each path records address, length and kind, and the
 * destructor releases by kind, leaving arrays to the base destructor.
 */
#include "core/device/mem_allocator_linux.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include "core/device/memory_room.h"
#include "utils/logger/kesta_logger.h"
#include "utils/os_helpers.h"

namespace kestavox {

namespace {

constexpr size_t k_huge_page = 0x200000; // 2 MiB

// Huge-page blocks hold the size rounded up to whole huge pages plus one more huge page;
// 0 when that length does not fit in size_t.
size_t huge_page_length(size_t size) {
    if (size > std::numeric_limits<size_t>::max() - (2 * k_huge_page - 1))
        return 0;
    // For 3 MiB: 0x300000 + 0x3FFFFF = 0x6FFFFF, masked to 0x600000, which is 6 MiB, two huge
    // pages for the data and one more.
    return (size + 2 * k_huge_page - 1) & ~(k_huge_page - 1);
}

void warn_no_huge_pages() {
    KLOG_WARN("***************************************************************");
    KLOG_WARN("* Not enough hugepage resources for kestavox memory allocation.");
    KLOG_WARN("* kestavox will try working with other memory allocation.");
    KLOG_INFO("         * Optional:");
    KLOG_INFO("         *   1. Restart process after increasing the number of");
    KLOG_INFO("         *      hugepages resources in the system:");
    KLOG_INFO("         *      \"echo 1000000000 > /proc/sys/kernel/shmmax\"");
    KLOG_INFO("         *      \"echo 800 > /proc/sys/vm/nr_hugepages\"");
    KLOG_WARN("         * Please check your huge pages settings");
    KLOG_WARN("***************************************************************");
}

} // namespace

void* MemAllocatorLinux::allocateMemory(size_t size, size_t& actual) {
    // A second block would leak the first: an allocator owns one block for its whole life.
    if (m_addr) {
        KLOG_ERROR("allocator already holds {} bytes at {}", m_len, m_addr);
        return nullptr;
    }
    bool done = false;
    // Smaller requests never use huge pages, since a whole 2 MiB page plus one more would be spent
    // on them.
    if (size >= k_huge_page && try_huge_mem_alloc.load(std::memory_order_relaxed)) {
        done = mmapHugetlbAlloc(size);
        // Read again because another thread may have cleared the flag meanwhile; a failed mmap
        // alone never clears it.
        if (!done && try_huge_mem_alloc.load(std::memory_order_relaxed))
            done = shmgetHugetlbAlloc(size);
    }
    if (!done) {
        // Ordinary memory is zeroed at once, every page brought in: a block the system cannot
        // hold would not be refused here but get the process killed part way through.
        if (const MemoryRoom room = memory_room(); size > room.bytes) {
            // Refused outright, without the plain-array fallback, since that would need the same
            // memory.
            KLOG_ERROR("{} bytes cannot be held: the {} leaves {} bytes", size, room.bound,
                       room.bytes);
            return nullptr;
        }
        done = memAlignAlloc(size);
    }
    // Reached only when every earlier path failed for reasons other than lack of room.
    if (!done)
        return MemAllocator::allocateMemory(size, actual);
    actual = m_len;
    return m_addr;
}

bool MemAllocatorLinux::mmapHugetlbAlloc(size_t size) {
    const size_t length = huge_page_length(size);
    if (length == 0)
        return false;
    // MAP_POPULATE faults every page in now, so a shortage shows as MAP_FAILED here rather than as
    // a fault later.
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE | MAP_HUGETLB, -1, 0);
    if (p == MAP_FAILED) {
        KLOG_INFO("huge pages allocation failed with mmap errno:{}", errno);
        return false;
    }
    KLOG_DEBUG("allocated {} for {} memory at {} with mmap", length, size, p);
    m_addr = p;
    m_len = length;
    m_kind = KVOX_MEM_ALLOC_MMAP_HUGETLB;
    return true;
}

bool MemAllocatorLinux::shmgetHugetlbAlloc(size_t size) {
    const size_t length = huge_page_length(size);
    if (length == 0)
        return false;
    KLOG_DEBUG("Allocating {} bytes in huge tlb", length);
    m_shmid = shmget(IPC_PRIVATE, length, SHM_HUGETLB | IPC_CREAT | 0600);
    if (m_shmid < 0) {
        // exchange returns the old value, so only the thread that turns the flag from true to
        // false prints the warning.
        if (try_huge_mem_alloc.exchange(false, std::memory_order_relaxed))
            warn_no_huge_pages();
        m_shmid = -1;
        return false;
    }
    void* p = shmat(m_shmid, nullptr, 0);
    // shmat reports failure as (void*)-1, not null.
    if (p == reinterpret_cast<void*>(-1)) {
        KLOG_WARN("Shared memory attach failure errno:{}", errno);
        // Without an attachment the segment would otherwise stay in the system, so it is removed
        // at once.
        shmctl(m_shmid, IPC_RMID, nullptr);
        m_shmid = -1;
        return false;
    }
    // The segment goes away with its last detach, even if this process dies.
    if (shmctl(m_shmid, IPC_RMID, nullptr) != 0)
        KLOG_WARN("Shared memory contrl mark 'to be destroyed' failed (errno={})", errno);
    // Pins the pages; on failure the detach also frees the segment, already marked for removal.
    if (mlock(p, length) != 0) {
        KLOG_WARN("mlock of shared memory failure (errno={})", errno);
        if (shmdt(p) != 0)
            KLOG_ERROR("shmem detach failure {}", errno);
        m_shmid = -1;
        return false;
    }
    m_addr = p;
    m_len = length;
    m_kind = KVOX_MEM_ALLOC_SHMGET;
    KLOG_DEBUG("allocated {} memory at {} with shmget", length, p);
    return true;
}

bool MemAllocatorLinux::memAlignAlloc(size_t size) {
    const long page_size = get_page_size();
    if (page_size <= 0)
        return false;
    const size_t page = static_cast<size_t>(page_size);
    if (size > std::numeric_limits<size_t>::max() - (2 * page - 1)) {
        KLOG_DEBUG("failed allocating memory with posix_memalign size {}", size);
        return false;
    }
    // Whole pages plus one more.
    const size_t length = (size + 2 * page - 1) & ~(page - 1);
    void* p = nullptr;
    // For a 4096-byte page and 5000 bytes: (5000 + 8191) & ~4095 = 12288, three pages.
    if (posix_memalign(&p, page, length) != 0) {
        KLOG_DEBUG("failed allocating memory with posix_memalign size {}", length);
        return false;
    }
    KLOG_DEBUG("allocated {} memory at {}", length, p);
    // Writing every byte brings in every page now, as the size check above expects.
    std::memset(p, 0, length);
    m_addr = p;
    m_len = length;
    m_kind = KVOX_MEM_ALLOC_POSIX_MEMALIGN;
    return true;
}

MemAllocatorLinux::~MemAllocatorLinux() {
    // Set before the null check, so even an allocator that never got a block lets the next one try
    // huge pages again.
    try_huge_mem_alloc.store(true, std::memory_order_relaxed);
    if (!m_addr) {
        KLOG_DEBUG("memory already released");
        return;
    }
    switch (m_kind) {
    case KVOX_MEM_ALLOC_MMAP_HUGETLB:
        if (munmap(m_addr, m_len) != 0)
            KLOG_ERROR("munmap failed to addr {} size {} errno:{}", m_addr, m_len, errno);
        break;
    case KVOX_MEM_ALLOC_POSIX_MEMALIGN:
        free(m_addr);
        break;
    case KVOX_MEM_ALLOC_SHMGET:
        // The segment itself disappears with this last detach (marked at allocation).
        if (int rc = shmdt(m_addr); rc != 0)
            KLOG_ERROR("shmdt failed {}", rc);
        break;
    default:
        return; // an array: the base releases it
    }
    // Cleared so the base destructor, running next, finds nothing to free.
    m_addr = nullptr;
}

} // namespace kestavox
