#pragma once

// Sets the machine's 2 MiB huge-page pool for one test and puts it back afterwards. Test
// processes run in parallel, so a file lock serialises every user of the pool among them; other
// processes on the machine may still take and give back pages of it at any moment, so a test
// judges what its own process holds (own_bytes), never the pool's free count, and an allocation
// that found the pool short because of them is not judged.

#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/file.h>
#include <unistd.h>

class HugePagePool {
public:
    HugePagePool() = default;
    ~HugePagePool() {
        if (m_saved_pages >= 0)
            write_long(k_pages, m_saved_pages);
        if (m_saved_overcommit >= 0)
            write_long(k_overcommit, m_saved_overcommit);
        if (m_lock >= 0)
            close(m_lock); // drops the lock
    }
    HugePagePool(const HugePagePool&) = delete;
    HugePagePool& operator=(const HugePagePool&) = delete;

    static constexpr long k_page = 2L << 20;

    // Makes `pages` free 2 MiB pages available (none borrowed beyond the pool). With 0 the pool
    // holds none at all: the pages other processes hold go back to the kernel, not to the pool,
    // when they are freed, so none comes free during the test. Returns an empty text on
    // success, else why the machine cannot do it.
    std::string reserve(long pages) {
        if (geteuid() != 0)
            return "changing the huge-page pool needs root";
        if (meminfo("Hugepagesize:") != 2048)
            return "the default huge page is not 2 MiB";
        m_lock = open("/tmp/kvox_hugepages.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (m_lock < 0 || flock(m_lock, LOCK_EX) != 0)
            return "cannot lock /tmp/kvox_hugepages.lock";
        m_saved_pages = read_long(k_pages);
        m_saved_overcommit = read_long(k_overcommit);
        if (m_saved_pages < 0 || m_saved_overcommit < 0)
            return "cannot read the huge-page settings";
        if (!write_long(k_overcommit, 0))
            return "cannot write /proc/sys/vm/nr_overcommit_hugepages";
        // Other processes take and free pages meanwhile: a few tries to settle the count.
        long available = -1;
        for (int i = 0; i < 10; ++i) {
            // Pages in use (or reserved) beyond the count become surplus pages, which are not
            // kept when freed.
            const long busy = pages == 0 ? 0 : meminfo("HugePages_Total:") - available_pages();
            if (!write_long(k_pages, busy + pages))
                return "cannot write /proc/sys/vm/nr_hugepages";
            available = available_pages();
            if (pages == 0 ? available == 0 : available >= pages)
                break;
            usleep(1000);
        }
        if (pages == 0 ? available != 0 : available < pages)
            return "the kernel made " + std::to_string(available) + " huge pages available, not " +
                   std::to_string(pages) + " (another process takes them)";
        m_pages = pages;
        return {};
    }

    // Free pages no mapping has reserved: what an allocation can have.
    static long available_pages() {
        return meminfo("HugePages_Free:") - meminfo("HugePages_Rsvd:");
    }
    // The pages the pool keeps (nr_hugepages), in use or free.
    static long pool_pages() { return read_long(k_pages); }

    // The huge-page bytes mapped into this process, its own and shared ones.
    static long own_bytes() {
        std::ifstream in("/proc/self/smaps");
        std::string key;
        long total = 0, kb = 0;
        while (in >> key) {
            if ((key == "Private_Hugetlb:" || key == "Shared_Hugetlb:") && in >> kb)
                total += kb * 1024;
            in.ignore(1 << 12, '\n');
        }
        return total;
    }

    // Runs `allocate`, which answers whether it got huge pages, until it does, at most 5 times.
    // An attempt that did not while another process held pages of the pool (fewer available
    // than reserved, less this process's own, just before or just after it) is not judged:
    // `taken` counts them. The last answer of `allocate` is returned.
    bool attempt(const std::function<bool()>& allocate, int& taken) const {
        taken = 0;
        for (int i = 0; i < 5; ++i) {
            const bool short_before = available_pages() < m_pages - own_bytes() / k_page;
            if (allocate())
                return true;
            if (short_before || available_pages() < m_pages - own_bytes() / k_page)
                ++taken;
        }
        return false;
    }

private:
    static constexpr const char* k_pages = "/proc/sys/vm/nr_hugepages";
    static constexpr const char* k_overcommit = "/proc/sys/vm/nr_overcommit_hugepages";

    static long read_long(const char* path) {
        std::ifstream in(path);
        long v = -1;
        in >> v;
        return in ? v : -1;
    }
    static bool write_long(const char* path, long v) {
        std::ofstream out(path);
        out << v << '\n';
        out.flush();
        return static_cast<bool>(out);
    }
    static long meminfo(const std::string& key) {
        std::ifstream in("/proc/meminfo");
        std::string k;
        long v = -1;
        while (in >> k >> v) {
            if (k == key)
                return v;
            in.ignore(256, '\n');
        }
        return -1;
    }

    int m_lock = -1;
    long m_saved_pages = -1;
    long m_saved_overcommit = -1;
    long m_pages = 0;
};
