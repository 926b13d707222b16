// How long the machine took threads away, as the kernel counts it: a thread's wait in the run
// queue (/proc/<pid>/task/<tid>/schedstat, its second field, ns) and the time the hypervisor
// took the CPUs (steal, the eighth figure of /proc/stat's "cpu" line, clock ticks). A data-path
// call that took long is a stall of the library unless these, read around it, explain it; so is
// a frame's start that moved while no packet was late but the software adapter's engine thread
// was kept from looking at its queues.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestavox::media {

// The counts at one moment.
struct HeldTime {
    uint64_t run_queue_ns = 0; // the reading thread's, since it started
    uint64_t steal_ns = 0;     // every CPU's, since boot
    uint64_t adapter_ns = 0;   // the software adapter's engine threads' run-queue wait, summed
};

// The software adapter's engine threads of this process ("kswa<N>-engine"): it stands in for an
// adapter's hardware, so the time the machine kept them from running is the machine's.
class AdapterThreads {
public:
    AdapterThreads();
    ~AdapterThreads();
    AdapterThreads(const AdapterThreads&) = delete;
    AdapterThreads& operator=(const AdapterThreads&) = delete;

    bool found() const { return !m_schedstat.empty(); }
    uint64_t run_queue_ns() const;

private:
    std::vector<int> m_schedstat;
};

// Reads the CPUs' steal and the adapter's engine threads' wait, from any thread.
class AdapterHoldups {
public:
    AdapterHoldups();
    ~AdapterHoldups();
    AdapterHoldups(const AdapterHoldups&) = delete;
    AdapterHoldups& operator=(const AdapterHoldups&) = delete;

    HeldTime read() const; // run_queue_ns 0
    // The steal figure's unit, one clock tick: it lags the hypervisor by up to that.
    uint64_t steal_resolution_ns() const { return m_tick_ns; }

private:
    int m_stat = -1;
    uint64_t m_tick_ns = 0;
    AdapterThreads m_adapter;
};

// Reads them all for the thread that makes it: keep it on that thread.
class HoldupMeter {
public:
    HoldupMeter();
    ~HoldupMeter();
    HoldupMeter(const HoldupMeter&) = delete;
    HoldupMeter& operator=(const HoldupMeter&) = delete;

    // Whether the kernel counts the thread's run-queue wait.
    bool found() const { return m_schedstat >= 0; }
    HeldTime read() const;
    uint64_t steal_resolution_ns() const { return m_machine.steal_resolution_ns(); }

private:
    int m_schedstat = -1;
    AdapterHoldups m_machine;
};

// The most of a span between two readings the machine can have taken from the reading thread
// or from a thread it waited for: its run-queue wait and the adapter's engine threads', and the
// CPUs' steal (to the steal figure's resolution, where the machine steals at all).
uint64_t machine_took(const HeldTime& before, const HeldTime& after, uint64_t steal_resolution_ns);

// Data-path calls of one thread, each timed, with what a long one took of its own: a call does
// microseconds of work; one that took longer than `stall_ns` is read around (the meter's reading
// before it, taken now and then, and one right after it), and what the machine did not take of
// it is the library's. More than `stall_ns` of its own is a stall.
class CallTimes {
public:
    static constexpr uint64_t default_stall_ns = 5'000'000;

    explicit CallTimes(uint64_t stall_ns = default_stall_ns) : m_stall_ns(stall_ns) {}

    // The calls that follow are the calling thread's: reads its meter.
    void start();
    // Reads the meter again, for the calls after it: at most every `every_ns` (a reading some
    // time before a call only widens what the machine may have taken of it).
    void mark(uint64_t now_ns, uint64_t every_ns = 2'000'000) {
        if (now_ns - m_marked_ns >= every_ns) [[unlikely]] {
            m_before = m_meter ? m_meter->read() : HeldTime{};
            m_marked_ns = now_ns;
        }
    }
    // A call named `name` that took `took_ns`.
    void add(const char* name, uint64_t took_ns) {
        ++m_calls;
        if (took_ns > m_stall_ns) [[unlikely]]
            long_call(name, took_ns, m_meter ? m_meter->read() : HeldTime{});
    }
    // The same, with the reading after it given (tests), against the one set before.
    void long_call(const char* name, uint64_t took_ns, const HeldTime& after);
    void set_before(const HeldTime& before, uint64_t steal_resolution_ns) {
        m_before = before;
        m_steal_resolution_ns = steal_resolution_ns;
    }

    uint64_t calls() const { return m_calls; }
    uint64_t long_calls() const { return m_long; }
    uint64_t machine_calls() const { return m_machine; } // long, and the machine took the rest
    uint64_t stalls() const { return m_stalls; }         // long by more than the machine took
    // The worst stall, for people: "kvox_out_commit took 60.1 ms, the machine at most 10.0 ms
    // of them (...)"; "" when none.
    const std::string& worst_stall() const { return m_worst_text; }
    uint64_t worst_stall_ns() const { return m_worst_own_ns; }
    // The longest call the machine explained.
    uint64_t longest_machine_ns() const { return m_longest_machine_ns; }
    // Adds another thread's figures.
    void merge(const CallTimes& o);

private:
    const uint64_t m_stall_ns;
    std::shared_ptr<HoldupMeter> m_meter; // the thread's that called start()
    uint64_t m_steal_resolution_ns = 0;
    HeldTime m_before;
    uint64_t m_marked_ns = 0;
    uint64_t m_calls = 0, m_long = 0, m_machine = 0, m_stalls = 0;
    uint64_t m_worst_own_ns = 0, m_longest_machine_ns = 0;
    std::string m_worst_text;
};

} // namespace kestavox::media
