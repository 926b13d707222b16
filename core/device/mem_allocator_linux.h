#pragma once

#include "core/device/mem_allocator.h"

namespace kestavox {

// Prefers 2 MiB huge pages (anonymous mapping, then System V shared memory), falls back to
// zeroed page-aligned memory and last to a plain array.
class MemAllocatorLinux : public MemAllocator {
public:
    MemAllocatorLinux() = default;
    ~MemAllocatorLinux() override;

    void* allocateMemory(size_t size, size_t& actual) override;

    // The single ways, each filling addr, len and kind on success. Public so that each can be
    // exercised on its own.
    bool memAlignAlloc(size_t size);
    bool mmapHugetlbAlloc(size_t size);
    bool shmgetHugetlbAlloc(size_t size);

    int shmid() const noexcept { return m_shmid; }

private:
    int m_shmid = -1;
};

} // namespace kestavox
