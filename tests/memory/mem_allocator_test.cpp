/*
 * Tests the Linux memory allocator: small requests get page-aligned ordinary memory, one allocator
 * holds one block, lengths that overflow are refused, and huge pages from mmap or shared memory go
 * back when the allocator is destroyed. A failed huge-page try logs its messages once and clears
 * the global try_huge_mem_alloc, so later allocators go straight to ordinary pages until some
 * allocator is destroyed. Every test counts messages in the fixture's LogCapture, which sees only
 * that test's log. The huge-page tests set the machine's pool through HugePagePool, skip when it
 * cannot be set, and do not judge a try that another process starved.
 */
#include <cstring>
#include <limits>
#include <memory>
#include <sys/shm.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/device/mem_allocator_linux.h"
#include "memory/huge_page_pool.h"
#include "memory/log_capture.h"

using namespace kestavox;

namespace {

// One MiB; 2 * k_mib is one 2 MiB huge page in the cases below.
constexpr size_t k_mib = 1 << 20;
// The two log texts a failed huge-page try leaves. The tests expect each of them once per failed
// try.
constexpr const char* k_mmap_failed = "huge pages allocation failed with mmap";
constexpr const char* k_box = "Not enough hugepage resources for kestavox memory allocation.";

// True when each of the n bytes at p is zero; with n of 0 the loop never runs, so the result is
// true.
bool all_zero(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i])
            return false;
    return true;
}

// The flag is shared by every allocator in the process. Setting it back around each test keeps one
// test's fallback from turning huge pages off in the next.
class MemAllocatorTest : public testing::Test {
protected:
    void SetUp() override { try_huge_mem_alloc = true; }
    void TearDown() override { try_huge_mem_alloc = true; }

    // Built anew with each test, so each count covers only the messages of the running test.
    LogCapture log;
};

} // namespace

TEST_F(MemAllocatorTest, SmallBlocksArePageAlignedWholePagesPlusOne) {
    const size_t page = static_cast<size_t>(getpagesize());
    struct Case {
        size_t size, length;
    };
    // The size is rounded up to whole pages and then one more page is added. With a page of 4096,
    // size page + 1 rounds to 8192 and becomes 12288, three pages. Size 0 rounds to 0 and gets the
    // single extra page.
    const Case cases[] = {
        {0, page},
        {1, 2 * page},
        {page, 2 * page},
        {page + 1, 3 * page},
        {2 * k_mib - 1, 2 * k_mib + page}, // one byte short of a huge page: never tries them
    };
    for (const Case& c : cases) {
        auto a = getMemAllocator();
        // Starts at a value no case expects, so the check below shows that the allocator wrote the
        // length.
        size_t actual = 7;
        void* p = a->allocateMemory(c.size, actual);
        ASSERT_NE(p, nullptr) << c.size;
        EXPECT_EQ(actual, c.length) << c.size;
        EXPECT_EQ(a->len(), c.length);
        EXPECT_EQ(a->kind(), KVOX_MEM_ALLOC_POSIX_MEMALIGN);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % page, 0u);
        EXPECT_TRUE(all_zero(p, actual)) << c.size;
    }
    // No case reached a huge page, so no try was made and nothing failed.
    EXPECT_EQ(log.count(k_mmap_failed), 0u);
    EXPECT_EQ(log.count(k_box), 0u);
}

// A second request on an allocator that already holds a block returns nullptr, leaves `actual` as
// it was, keeps the first block and logs once.
TEST_F(MemAllocatorTest, AllocatorHoldsOneBlockOnly) {
    MemAllocatorLinux a;
    size_t actual = 0;
    void* p = a.allocateMemory(100, actual);
    ASSERT_NE(p, nullptr);
    size_t again = 5;
    EXPECT_EQ(a.allocateMemory(100, again), nullptr);
    EXPECT_EQ(again, 5u);
    EXPECT_EQ(a.addr(), p);
    EXPECT_EQ(log.count("allocator already holds"), 1u);
}

// Rounding this size up to pages or to huge pages would wrap past zero. Each of the three ways
// must return false and leave the allocator empty.
TEST_F(MemAllocatorTest, LengthsThatOverflowAreRefused) {
    const size_t huge = std::numeric_limits<size_t>::max() - 100;
    MemAllocatorLinux a;
    EXPECT_FALSE(a.mmapHugetlbAlloc(huge));
    EXPECT_FALSE(a.shmgetHugetlbAlloc(huge));
    EXPECT_FALSE(a.memAlignAlloc(huge));
    EXPECT_EQ(a.addr(), nullptr);
    EXPECT_EQ(a.len(), 0u);
    EXPECT_TRUE(try_huge_mem_alloc); // no huge-page request was made
}

// The base version gives exactly the size asked, with kind KVOX_MEM_ALLOC_NEW. The block is freed
// when `a` leaves scope, through the base's release.
TEST_F(MemAllocatorTest, ArrayWayIsReleasedByTheBase) {
    struct ArrayOnly : MemAllocator {
        void* allocateMemory(size_t size, size_t& actual) override {
            return MemAllocator::allocateMemory(size, actual);
        }
    };
    ArrayOnly a;
    size_t actual = 0;
    ASSERT_NE(a.allocateMemory(1000, actual), nullptr);
    EXPECT_EQ(actual, 1000u);
    EXPECT_EQ(a.kind(), KVOX_MEM_ALLOC_NEW);
    EXPECT_EQ(log.count("allocated 1000 bytes at"), 1u);
}

// Destroying an allocator that holds nothing still sets the flag back to true and logs once.
TEST_F(MemAllocatorTest, DestroyingAnEmptyAllocatorResetsTheHugePageFlag) {
    try_huge_mem_alloc = false;
    { MemAllocatorLinux a; }
    EXPECT_TRUE(try_huge_mem_alloc);
    EXPECT_EQ(log.count("memory already released"), 1u);
}

// Another process may take and give back pages of the pool at any moment: each allocation is
// judged by the huge pages this process holds, and one that found the pool taken is not judged.
TEST_F(MemAllocatorTest, HugePagesFromMmapHoldTheRoundedLength) {
    HugePagePool pool;
    // Eight free pages leave room for the largest case, three pages, with some to spare.
    if (std::string why = pool.reserve(8); !why.empty())
        GTEST_SKIP() << why;
    struct Case {
        size_t size, length;
    };
    // The size is rounded up to a whole 2 MiB and then one huge page is added. 2 MiB + 1 becomes 4
    // MiB + 2 MiB = 6 MiB, and 4 MiB becomes 6 MiB as well.
    const Case cases[] = {
        {2 * k_mib, 4 * k_mib},
        {2 * k_mib + 1, 6 * k_mib},
        {4 * k_mib, 6 * k_mib},
    };
    // The huge-page bytes mapped before any case. Each case must add exactly its length and take
    // it away again.
    const long own = HugePagePool::own_bytes();
    for (const Case& c : cases) {
        std::unique_ptr<MemAllocator> a;
        uint8_t* p = nullptr;
        size_t actual = 0;
        int taken = 0;
        const bool huge = pool.attempt(
            [&] {
                // The previous try's mapping is given back before the next try asks the pool for
                // pages.
                a.reset();
                a = getMemAllocator();
                try_huge_mem_alloc = true; // a fallback turns the tries off
                p = static_cast<uint8_t*>(a->allocateMemory(c.size, actual));
                // A try that fell back to ordinary memory counts as not getting huge pages, so
                // attempt tries again.
                return p && a->kind() == KVOX_MEM_ALLOC_MMAP_HUGETLB;
            },
            taken);
        // Skips only when every try failed and at least one of them found the pool short because
        // of another process.
        if (!huge && taken > 0)
            GTEST_SKIP() << "another process held pages of the pool in " << taken
                         << " of the tries for " << c.size << " bytes: not judged";
        ASSERT_NE(p, nullptr) << c.size;
        EXPECT_EQ(a->kind(), KVOX_MEM_ALLOC_MMAP_HUGETLB) << c.size;
        EXPECT_EQ(actual, c.length) << c.size;
        // The mapping starts on a 2 MiB boundary.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (2 * k_mib), 0u);
        EXPECT_EQ(p[0] | p[actual - 1], 0);
        p[actual - 1] = 1;
        // The count rises by exactly the rounded length, three pages for 6 MiB, and must fall back
        // to `own` once the allocator is destroyed.
        EXPECT_EQ(HugePagePool::own_bytes(), own + static_cast<long>(c.length)) << c.size;
        a.reset();
        EXPECT_EQ(HugePagePool::own_bytes(), own) << c.size << ": the mapping was not given back";
    }
}

TEST_F(MemAllocatorTest, HugePagesFromSharedMemoryGoWithTheLastDetach) {
    HugePagePool pool;
    // The 2 MiB request takes two pages, as with mmap, and four pages leave room for it.
    if (std::string why = pool.reserve(4); !why.empty())
        GTEST_SKIP() << why;
    const long own = HugePagePool::own_bytes();
    std::unique_ptr<MemAllocatorLinux> a;
    int taken = 0;
    const bool huge = pool.attempt(
        [&] {
            a = std::make_unique<MemAllocatorLinux>();
            return a->shmgetHugetlbAlloc(2 * k_mib);
        },
        taken);
    if (!huge && taken > 0)
        GTEST_SKIP() << "another process held pages of the pool in " << taken
                     << " of the tries: not judged";
    ASSERT_TRUE(huge);
    EXPECT_EQ(a->kind(), KVOX_MEM_ALLOC_SHMGET);
    EXPECT_EQ(a->len(), 4 * k_mib);
    // The id is read while the allocator still exists. After the reset it is the only handle left
    // to ask the kernel about the segment.
    const int shmid = a->shmid();
    ASSERT_GE(shmid, 0);
    auto* p = static_cast<uint8_t*>(a->addr());
    EXPECT_EQ(p[0] | p[a->len() - 1], 0);
    p[a->len() - 1] = 1;
    EXPECT_EQ(HugePagePool::own_bytes(), own + static_cast<long>(4 * k_mib));
    a.reset();
    shmid_ds info;
    EXPECT_NE(shmctl(shmid, IPC_STAT, &info), 0); // removed, not left behind
    EXPECT_EQ(HugePagePool::own_bytes(), own);
}

TEST_F(MemAllocatorTest, WithoutHugePagesOneWarningThenStraightToPages) {
    HugePagePool pool;
    // With no page in the pool every huge-page try fails, which forces the fallback this test
    // follows.
    if (std::string why = pool.reserve(0); !why.empty())
        GTEST_SKIP() << why;
    const size_t page = static_cast<size_t>(getpagesize());

    auto first = getMemAllocator();
    size_t actual = 0;
    ASSERT_NE(first->allocateMemory(2 * k_mib, actual), nullptr);
    // The pool holds no page, and pages other processes free leave it: only a process that
    // set the pool again since can have put pages there.
    if (first->kind() != KVOX_MEM_ALLOC_POSIX_MEMALIGN && HugePagePool::pool_pages() != 0)
        GTEST_SKIP() << "another process set the huge-page pool during the test: not judged";
    EXPECT_EQ(first->kind(), KVOX_MEM_ALLOC_POSIX_MEMALIGN);
    // The fallback length is 2 MiB, already whole pages, plus the one extra page.
    EXPECT_EQ(actual, 2 * k_mib + page);
    EXPECT_EQ(log.count(k_mmap_failed), 1u);
    EXPECT_EQ(log.count(k_box), 1u);
    // The warning names the command that enlarges the pool.
    EXPECT_EQ(log.count("\"echo 800 > /proc/sys/vm/nr_hugepages\""), 1u);
    // The failure turned further huge-page tries off for the process.
    EXPECT_FALSE(try_huge_mem_alloc);

    // With the flag off, this allocator takes ordinary pages without trying, so neither message
    // count rises.
    auto second = getMemAllocator();
    ASSERT_NE(second->allocateMemory(2 * k_mib, actual), nullptr);
    EXPECT_EQ(second->kind(), KVOX_MEM_ALLOC_POSIX_MEMALIGN);
    EXPECT_EQ(log.count(k_mmap_failed), 1u); // not tried again
    EXPECT_EQ(log.count(k_box), 1u);

    first.reset(); // any destruction lets the next allocation try huge pages again
    auto third = getMemAllocator();
    ASSERT_NE(third->allocateMemory(2 * k_mib, actual), nullptr);
    // The third allocator tries huge pages again, fails again, and logs both messages a second
    // time.
    EXPECT_EQ(log.count(k_mmap_failed), 2u);
    EXPECT_EQ(log.count(k_box), 2u);
}
