/*
 * Reads the kernel's counts of time taken from threads and uses them to split slow data-path calls
 * into those the machine explains and stalls of the library's own. AdapterThreads finds the
 * adapter's engine threads once, at construction, so threads started later are not counted;
 * AdapterHoldups adds every CPU's steal from /proc/stat, and HoldupMeter adds its own thread's
 * run-queue wait. CallTimes keeps a reading from start() or the latest mark(), takes another after
 * each long call, and machine_took turns the pair into the most the machine can have taken.
 */
#include "tools/media/holdups.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tools/media/port_counters.h"

namespace kestavox::media {

namespace {

// "cpu  user nice system idle iowait irq softirq steal ...": the steal figure of all CPUs.
uint64_t steal_ticks(int fd) {
    char text[256];
    if (!read_small_file(fd, text, sizeof(text)) || std::strncmp(text, "cpu ", 4) != 0)
        return 0;
    const char* p = text + 4;
    uint64_t value = 0;
    // The eighth number after "cpu" is steal; any missing or non-numeric field before it gives 0
    // rather than a wrong figure.
    for (int field = 0; field < 8; ++field) {
        char* end = nullptr;
        value = std::strtoull(p, &end, 10);
        if (end == p)
            return 0;
        p = end;
    }
    return value;
}

// "exec_ns run_queue_ns slices".
uint64_t read_run_queue_ns(int fd) {
    char text[96];
    if (!read_small_file(fd, text, sizeof(text)))
        return 0;
    char* end = nullptr;
    // Skips exec_ns so the next parse reads run_queue_ns, the second field.
    std::strtoull(text, &end, 10);
    return std::strtoull(end, nullptr, 10);
}

std::string ms_text(uint64_t ns) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f ms", static_cast<double>(ns) / 1e6);
    return text;
}

} // namespace

AdapterThreads::AdapterThreads() {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return;
    while (const dirent* e = readdir(tasks)) {
        // Skips the "." and ".." entries.
        if (e->d_name[0] == '.')
            continue;
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        char name[32] = "";
        const int comm = open((dir + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
        if (comm < 0)
            continue;
        read_small_file(comm, name, sizeof(name));
        close(comm);
        const std::string_view n(name);
        // Matches names such as "kswa0-engine" by prefix and substring rather than by an exact
        // comparison.
        if (n.starts_with("kswa") && n.find("-engine") != std::string_view::npos) {
            const int fd = open((dir + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0)
                m_schedstat.push_back(fd);
        }
    }
    closedir(tasks);
}

AdapterThreads::~AdapterThreads() {
    for (int fd : m_schedstat)
        close(fd);
}

uint64_t AdapterThreads::run_queue_ns() const {
    uint64_t sum = 0;
    for (int fd : m_schedstat)
        sum += read_run_queue_ns(fd);
    return sum;
}

AdapterHoldups::AdapterHoldups() : m_stat(open("/proc/stat", O_RDONLY | O_CLOEXEC)) {
    const long hz = sysconf(_SC_CLK_TCK);
    // With 100 ticks a second one tick is 10,000,000 ns; the same 10 ms is assumed when sysconf
    // gives no rate.
    m_tick_ns = hz > 0 ? 1'000'000'000ull / static_cast<uint64_t>(hz) : 10'000'000;
}

AdapterHoldups::~AdapterHoldups() {
    if (m_stat >= 0)
        close(m_stat);
}

HeldTime AdapterHoldups::read() const {
    HeldTime t;
    if (m_stat >= 0)
        t.steal_ns = steal_ticks(m_stat) * m_tick_ns;
    t.adapter_ns = m_adapter.run_queue_ns();
    return t;
}

HoldupMeter::HoldupMeter()
    : m_schedstat(open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}

HoldupMeter::~HoldupMeter() {
    if (m_schedstat >= 0)
        close(m_schedstat);
}

HeldTime HoldupMeter::read() const {
    HeldTime t = m_machine.read();
    if (m_schedstat >= 0)
        t.run_queue_ns = read_run_queue_ns(m_schedstat);
    return t;
}

uint64_t machine_took(const HeldTime& before, const HeldTime& after, uint64_t steal_resolution_ns) {
    // Clamps to 0, so a count that did not grow (or is 0 because its file could not be opened)
    // adds nothing instead of wrapping.
    auto grew = [](uint64_t a, uint64_t b) { return b > a ? b - a : 0; };
    const uint64_t waited =
        grew(before.run_queue_ns, after.run_queue_ns) + grew(before.adapter_ns, after.adapter_ns);
    uint64_t stolen = grew(before.steal_ns, after.steal_ns);
    // The figure counts whole ticks some time after the hypervisor took them: up to one more
    // may stand behind it, on a machine that steals at all.
    if (after.steal_ns != 0)
        stolen += steal_resolution_ns;
    return waited + stolen;
}

void CallTimes::start() {
    // Made here because /proc/thread-self names the thread that opens it, so later reads measure
    // the thread that called start().
    m_meter = std::make_shared<HoldupMeter>();
    m_steal_resolution_ns = m_meter->steal_resolution_ns();
    m_before = m_meter->read();
    // Resetting to 0 makes the first mark() read again, since monotonic time is already past
    // every_ns.
    m_marked_ns = 0;
}

void CallTimes::long_call(const char* name, uint64_t took_ns, const HeldTime& after) {
    ++m_long;
    const uint64_t machine = machine_took(m_before, after, m_steal_resolution_ns);
    // For example, a 60 ms call of which the machine may have taken 10 ms leaves 50 ms of its own,
    // over the 5 ms default, so it counts as a stall; machine time above the call's length leaves
    // 0.
    const uint64_t own = took_ns > machine ? took_ns - machine : 0;
    if (own <= m_stall_ns) {
        ++m_machine;
        m_longest_machine_ns = std::max(m_longest_machine_ns, took_ns);
        return;
    }
    ++m_stalls;
    if (own > m_worst_own_ns) {
        m_worst_own_ns = own;
        m_worst_text = std::string(name) + " took " + ms_text(took_ns) + ", the machine at most " +
                       ms_text(machine) + " of them (its run-queue wait and the CPUs' steal)";
    }
}

void CallTimes::merge(const CallTimes& o) {
    m_calls += o.m_calls;
    m_long += o.m_long;
    m_machine += o.m_machine;
    m_stalls += o.m_stalls;
    m_longest_machine_ns = std::max(m_longest_machine_ns, o.m_longest_machine_ns);
    // The text is taken only with its figure, so the two always describe the same call.
    if (o.m_worst_own_ns > m_worst_own_ns) {
        m_worst_own_ns = o.m_worst_own_ns;
        m_worst_text = o.m_worst_text;
    }
}

} // namespace kestavox::media
