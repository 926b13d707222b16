// The memory a process can still hold, read from small proc and cgroup trees made by the test,
// and an allocation beyond it refused before anything is filled.
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/device/mem_allocator_linux.h"
#include "core/device/memory_room.h"

using namespace kestavox;

namespace {

// One MiB in the 64-bit type that MemoryRoom::bytes uses.
constexpr uint64_t k_mib = 1 << 20;

// A tree of files under a folder of its own, removed with it.
class Tree {
public:
    // The root's name joins the process id and a per-process counter, so trees of tests in
    // parallel processes and trees made one after another never share a folder.
    Tree()
        : m_root(std::filesystem::temp_directory_path() /
                 ("kvox_room_" + std::to_string(getpid()) + "_" + std::to_string(++s_count))) {}
    ~Tree() { std::filesystem::remove_all(m_root); }
    // The path is relative to the root. Missing folders are made first, so a case can name any
    // depth, as the cgroup paths do.
    void write(const std::string& path, const std::string& text) {
        const std::filesystem::path file = m_root / path;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    // memory_room reads from these two roots in place of the machine's own proc and cgroup trees.
    MemorySources sources() const {
        return {(m_root / "proc").string(), (m_root / "cgroup").string()};
    }

private:
    static inline int s_count = 0;
    std::filesystem::path m_root;
};

// Bytes written as the "N kB" text of meminfo, rounded down. For example, 1024 MiB gives "1048576
// kB".
std::string kb(uint64_t bytes) {
    return std::to_string(bytes / 1024) + " kB";
}

// The bound names that memory_room reports, compared as text.
const char* const k_available = "memory the system has available";
const char* const k_group = "memory limit of the control group";

} // namespace

TEST(MemoryRoom, TheTightestFigureBounds) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        uint64_t bytes;
        const char* bound;
    };
    // 4 GiB available, above every group limit below, so a group limit smaller than it becomes the
    // bound.
    const std::string available_4g =
        "MemTotal: 16000000 kB\nMemAvailable: " + kb(4096 * k_mib) + "\n";
    // In the v2 case the limit is 512 MiB and the use is 100 MiB, of which 50 MiB is inactive file
    // cache: 512 - 100 + 50 = 462 MiB. A "max" group takes its parent's 256 MiB. A use above the
    // limit gives 0, not a wrapped number. A path the tree lacks leaves the limit at the tree's
    // root, 2 GiB.
    const Case cases[] = {
        {"available memory",
         {{"proc/meminfo", "MemTotal: 8000000 kB\nMemFree: 10 kB\nMemAvailable: " +
                               kb(1024 * k_mib) + "\nCached: 5 kB\n"}},
         1024 * k_mib,
         k_available},
        {"v2 group: its limit less its use, its inactive file cache not counted",
         {{"proc/meminfo", available_4g},
          {"proc/self/cgroup", "0::/app/worker\n"},
          {"cgroup/app/worker/memory.max", "536870912\n"},
          {"cgroup/app/worker/memory.current", "104857600\n"},
          {"cgroup/app/worker/memory.stat", "anon 1\nactive_file 7\ninactive_file 52428800\n"}},
         (512 - 50) * k_mib,
         k_group},
        {"v2 group without a limit under one that has one",
         {{"proc/meminfo", available_4g},
          {"proc/self/cgroup", "0::/app/worker/\n"},
          {"cgroup/app/worker/memory.max", "max\n"},
          {"cgroup/app/memory.max", "268435456\n"},
          {"cgroup/app/memory.current", "0\n"}},
         256 * k_mib,
         k_group},
        {"v1 memory controller",
         {{"proc/meminfo", available_4g},
          {"proc/self/cgroup", "5:cpu,cpuacct:/other\n4:memory:/job\n"},
          {"cgroup/memory/job/memory.limit_in_bytes", "1073741824\n"},
          {"cgroup/memory/job/memory.usage_in_bytes", "0\n"},
          {"cgroup/memory/job/memory.stat", "cache 0\ntotal_inactive_file 0\n"}},
         1024 * k_mib,
         k_group},
        {"v1 group without a limit",
         {{"proc/meminfo", available_4g},
          {"proc/self/cgroup", "4:memory:/\n"},
          {"cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
         4096 * k_mib,
         k_available},
        {"a group already beyond its limit",
         {{"proc/meminfo", available_4g},
          {"proc/self/cgroup", "0::/full\n"},
          {"cgroup/full/memory.max", "1048576\n"},
          {"cgroup/full/memory.current", "2097152\n"}},
         0,
         k_group},
        {"a group the process names but the tree lacks",
         {{"proc/meminfo", available_4g},
          {"proc/self/cgroup", "0::/not/here\n"},
          {"cgroup/memory.max", "2147483648\n"}},
         2048 * k_mib,
         k_group},
    };
    // Each case gets a fresh tree, so no file of one case is seen by the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree tree;
        for (const auto& [path, text] : c.files)
            tree.write(path, text);
        const MemoryRoom room = memory_room(tree.sources());
        EXPECT_EQ(room.bytes, c.bytes);
        EXPECT_STREQ(room.bound, c.bound);
    }
}

// A kernel that gives no available figure leaves the machine's memory.
TEST(MemoryRoom, WithoutTheAvailableFigureTheMachinesMemory) {
    // The meminfo here has no MemAvailable line, so the expected room is all physical pages times
    // the page size.
    Tree tree;
    tree.write("proc/meminfo", "MemTotal: 1 kB\nMemFree: 1 kB\n");
    const MemoryRoom room = memory_room(tree.sources());
    EXPECT_EQ(room.bytes, static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) *
                              static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
}

// The address-space limit leaves what it allows above the process's present size.
TEST(MemoryRoom, TheAddressSpaceLimit) {
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &before), 0);
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    ASSERT_TRUE(statm >> pages);
    const uint64_t size = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // The soft limit to set: the present size plus 256 MiB, so the room it leaves is at most 256
    // MiB.
    const uint64_t allowed = size + 256 * k_mib;
    // A soft limit cannot be raised above the hard limit, so setrlimit would fail.
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max < allowed)
        GTEST_SKIP() << "the hard address-space limit is below what the test sets";
    // Other figures must leave more than the lowered limit, or they and not RLIMIT_AS would be the
    // bound.
    if (memory_room().bytes < 512 * k_mib)
        GTEST_SKIP() << "the machine leaves less than the limit the test sets";
    rlimit lowered = before;
    lowered.rlim_cur = allowed;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &lowered), 0);
    const MemoryRoom room = memory_room();
    // The limit is restored before any check, so a failed check cannot leave the process with the
    // lowered limit.
    ASSERT_EQ(setrlimit(RLIMIT_AS, &before), 0);
    EXPECT_STREQ(room.bound, "address-space limit (RLIMIT_AS)");
    // The process may grow between reading statm and calling memory_room, so the room can be
    // somewhat below 256 MiB.
    EXPECT_LE(room.bytes, 256 * k_mib);
    EXPECT_GT(room.bytes, 200 * k_mib) << "the process grew by more than the test can explain";
}

TEST(MemoryRoom, FreeHugePagesLessTheReservedOnes) {
    Tree tree;
    tree.write("proc/meminfo",
               "HugePages_Total: 16\nHugePages_Free: 10\nHugePages_Rsvd: 2\nHugePages_Surp: 0\n"
               "Hugepagesize: 2048 kB\n");
    // 10 free pages less 2 reserved ones gives 8 pages of 2048 kB, which is 16 MiB.
    EXPECT_EQ(free_huge_page_bytes(tree.sources()), 8 * 2 * k_mib);
}

// An allocation of ordinary memory beyond the room is refused, not filled: the kernel would
// promise it and kill the process part way through zeroing it.
TEST(MemoryRoom, AnAllocationBeyondTheRoomIsRefused) {
    Tree tree;
    tree.write("proc/meminfo", "MemAvailable: " + kb(64 * k_mib) + "\n");
    // The global sources are swapped so that the allocator reads the tree's 64 MiB. They are put
    // back at the end.
    const MemorySources real = g_memory_sources;
    g_memory_sources = tree.sources();
    struct Case {
        uint64_t size;
        bool held;
    };
    // 32 MiB fits within the 64 MiB available; 128 MiB does not and must be refused.
    for (const Case c : {Case{32 * k_mib, true}, Case{128 * k_mib, false}}) {
        try_huge_mem_alloc = false; // ordinary memory only: the huge pages are the machine's
        MemAllocatorLinux allocator;
        size_t actual = 7;
        void* p = allocator.allocateMemory(c.size, actual);
        EXPECT_EQ(p != nullptr, c.held) << c.size;
        if (!c.held) {
            EXPECT_EQ(actual, 7u) << "a refusal writes no size";
        }
    }
    // Puts back the machine's sources and the huge-page flag for the tests that follow.
    g_memory_sources = real;
    try_huge_mem_alloc = true;
}
