#pragma once

// The CPU time the benchmarks put beside their timings: the calling thread's alone, and the
// whole process's, every thread included (the software adapter's engine, which on a machine
// with an adapter is the adapter's own work, and the library's event threads).

#include <sys/resource.h>
#include <time.h>

namespace kvox_bench {

inline double thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// User and system time of every thread of the process (getrusage RUSAGE_SELF), in steps of a
// microsecond: read it around sections of many packets.
inline double process_cpu_ns() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const auto ns = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) * 1e9 + static_cast<double>(tv.tv_usec) * 1e3;
    };
    return ns(ru.ru_utime) + ns(ru.ru_stime);
}

} // namespace kvox_bench
