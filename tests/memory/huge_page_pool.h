#pragma once

// Sets the machine's 2 MiB huge-page pool for one test and puts it back afterwards. Test
// processes run in parallel, so a file lock serialises every user of the pool.

#include <fcntl.h>
#include <fstream>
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

    // Makes exactly `pages` free 2 MiB pages available (none borrowed beyond the pool). Returns
    // an empty text on success, else why the machine cannot do it.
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
        const long busy = meminfo("HugePages_Total:") - meminfo("HugePages_Free:");
        if (!write_long(k_overcommit, 0) || !write_long(k_pages, busy + pages))
            return "cannot write /proc/sys/vm/nr_hugepages";
        const long free_pages = meminfo("HugePages_Free:");
        if (free_pages != pages)
            return "the kernel reserved " + std::to_string(free_pages) + " free huge pages, not " +
                   std::to_string(pages);
        return {};
    }

    static long free_pages() { return meminfo("HugePages_Free:"); }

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
};
