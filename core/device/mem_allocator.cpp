/*
 * Supplies the platform allocator and the base allocator's last resort, a plain new[] array, which
 * the base destructor gives back; other kinds are left to the derived destructor.
 */
#include "core/device/mem_allocator.h"

#include <new>

#include "core/device/mem_allocator_linux.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox {

std::atomic<bool> try_huge_mem_alloc{true};

std::unique_ptr<MemAllocator> getMemAllocator() {
    return std::make_unique<MemAllocatorLinux>();
}

MemAllocator::~MemAllocator() {
    if (!m_addr)
        return;
    if (m_kind == KVOX_MEM_ALLOC_NEW) {
        // delete[] matches the new[] in simpleNewAlloc; clearing the address makes a second
        // release impossible.
        delete[] static_cast<uint8_t*>(m_addr);
        m_addr = nullptr;
        return;
    }
    // A derived allocator releases its own kinds before this runs.
    KLOG_ERROR("unexpected memory allocation, cannot free");
}

// The last way of every allocator: a plain array.
void* MemAllocator::allocateMemory(size_t size, size_t& actual) {
    if (!simpleNewAlloc(size))
        return nullptr;
    actual = m_len;
    return m_addr;
}

bool MemAllocator::simpleNewAlloc(size_t size) {
    // The nothrow form returns null instead of throwing, so failure is reported through the bool.
    void* p = new (std::nothrow) uint8_t[size];
    if (!p) {
        KLOG_ERROR("failed allocating {} bytes", size);
        return false;
    }
    m_addr = p;
    m_len = size;
    m_kind = KVOX_MEM_ALLOC_NEW;
    KLOG_DEBUG("allocated {} bytes at {}", size, p);
    return true;
}

} // namespace kestavox
