#include "utils/thread_gate.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <thread>

namespace kestavox {

namespace thread_gate_detail {

constinit thread_local ThreadRecord* t_record = nullptr;
std::atomic<bool> g_light_passes{false};

namespace {

// Every record ever made, newest first.
std::atomic<ThreadRecord*> g_records{nullptr};
// Bit i set: some gate counts in passes[i].
std::atomic<uint32_t> g_gate_indices{0};

bool membarrier_call(int command) noexcept {
    return syscall(__NR_membarrier, command, 0, 0) == 0;
}

// Registers the process for expedited barriers, so that a closing owner can order every
// thread's counter; before main, while the process has a single thread.
[[maybe_unused]] const bool g_registered = [] {
    const long commands = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    const bool usable = commands > 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) &&
                        membarrier_call(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED);
    g_light_passes.store(usable, std::memory_order_relaxed);
    return usable;
}();

// Gives the record back when its thread ends.
struct RecordRelease {
    ~RecordRelease() {
        if (t_record) {
            t_record->in_use.store(false, std::memory_order_release);
            t_record = nullptr;
        }
    }
};
thread_local RecordRelease t_release;

} // namespace

ThreadRecord* adopt_record() noexcept {
    ThreadRecord* record = nullptr;
    // Sequentially consistent with the owner's close, so that a thread whose record the owner
    // did not see (it came after the owner read the list) sees the gate shut.
    for (ThreadRecord* r = g_records.load(std::memory_order_seq_cst); r && !record; r = r->next) {
        bool free = false;
        if (!r->in_use.load(std::memory_order_relaxed) &&
            r->in_use.compare_exchange_strong(free, true, std::memory_order_acquire))
            record = r;
    }
    if (!record) {
        record = new (std::nothrow) ThreadRecord;
        if (!record)
            return nullptr;
        record->in_use.store(true, std::memory_order_relaxed);
        record->next = g_records.load(std::memory_order_relaxed);
        while (!g_records.compare_exchange_weak(record->next, record, std::memory_order_seq_cst))
            ;
    }
    (void)&t_release; // its destructor runs when the thread ends
    t_record = record;
    return record;
}

} // namespace thread_gate_detail

using namespace thread_gate_detail;

ThreadGate::ThreadGate(bool open) noexcept : m_closed(!open) {
    uint32_t used = g_gate_indices.load(std::memory_order_relaxed);
    for (;;) {
        const uint32_t free = ~used & ((1u << ThreadRecord::k_max_gates) - 1);
        if (!free) {
            std::fputs("kestavox: more thread gates than records count\n", stderr);
            std::abort();
        }
        m_index = static_cast<unsigned>(__builtin_ctz(free));
        if (g_gate_indices.compare_exchange_weak(used, used | (1u << m_index),
                                                 std::memory_order_acq_rel))
            break;
    }
}

ThreadGate::~ThreadGate() {
    g_gate_indices.fetch_and(~(1u << m_index), std::memory_order_acq_rel);
}

void ThreadGate::close() noexcept {
    m_closed.store(true, std::memory_order_seq_cst);
    // From here every thread's raised counter is visible, or that thread will see the gate shut.
    // The global barrier is the slow way to the same end, should the expedited one fail.
    if (g_light_passes.load(std::memory_order_relaxed)) {
        if (!membarrier_call(MEMBARRIER_CMD_PRIVATE_EXPEDITED) &&
            !membarrier_call(MEMBARRIER_CMD_GLOBAL)) {
            std::fputs("kestavox: membarrier failed; cannot close a thread gate safely\n", stderr);
            std::abort();
        }
    }
    for (ThreadRecord* r = g_records.load(std::memory_order_seq_cst); r; r = r->next) {
        // A pass lasts one call; a long one (a receive poll with a timeout) is slept through.
        for (int round = 0; r->passes[m_index].load(std::memory_order_seq_cst) != 0; ++round) {
            if (round < 64)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
}

} // namespace kestavox
