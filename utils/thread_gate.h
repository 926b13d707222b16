#pragma once

#include <atomic>
#include <cstdint>

namespace kestavox {

namespace thread_gate_detail {

// The passes of one thread through every gate, indexed by the gate. Only its thread writes the
// counters; a closing owner reads them. Records are never freed: a thread that ends leaves its
// record to the next thread that starts.
struct alignas(64) ThreadRecord {
    static constexpr unsigned k_max_gates = 8;
    std::atomic<uint32_t> passes[k_max_gates] = {};
    std::atomic<bool> in_use{false};
    ThreadRecord* next = nullptr; // fixed once the record is in the list
};

// The calling thread's record, null until its first pass.
extern constinit thread_local ThreadRecord* t_record [[gnu::tls_model("initial-exec")]];
// Gives the calling thread a record; null when none can be had (no memory).
ThreadRecord* adopt_record() noexcept;
// True when a closing owner forces a barrier on every thread (membarrier): a pass then needs
// only a compiler barrier. Set once, before main; changed after that only while no thread is
// inside any gate (a test of the other way does so).
extern std::atomic<bool> g_light_passes;

} // namespace thread_gate_detail

// A gate that any number of threads pass at once and one owner shuts, like CallGate, for the
// paths that run for every packet burst. A pass writes a counter of the caller's own thread and
// reads the gate's state: no atomic read-modify-write, no fence, no cache line shared with
// another thread. The owner pays instead: closing makes every thread of the process execute a
// memory barrier (membarrier(2)) before it reads their counters, then waits until each is zero.
// On a kernel without that call, a pass raises its counter with a read-modify-write.
class ThreadGate {
public:
    // At most ThreadRecord::k_max_gates gates live at once (a process has one or two).
    explicit ThreadGate(bool open) noexcept;
    ~ThreadGate();
    ThreadGate(const ThreadGate&) = delete;
    ThreadGate& operator=(const ThreadGate&) = delete;

    // Shuts the gate and returns once every pass that got in has ended; from then on nobody gets
    // in until the owner opens it again. One owner at a time; a thread inside must not close it.
    void close() noexcept;
    void open() noexcept { m_closed.store(false, std::memory_order_release); }
    // Shuts the gate without waiting: for a forked child, whose passes of the parent's other
    // threads stay counted though those threads are gone.
    void shut_without_waiting() noexcept { m_closed.store(true, std::memory_order_seq_cst); }
    bool is_open() const noexcept { return !m_closed.load(std::memory_order_acquire); }

    // One pass for the life of a scope; false when the gate is shut (or, on a thread's first
    // pass, when no memory is left for its record).
    class Pass {
    public:
        explicit Pass(ThreadGate& gate) noexcept : m_count(gate.enter()) {}
        ~Pass() {
            if (m_count)
                leave(*m_count);
        }
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const noexcept { return m_count != nullptr; }

    private:
        std::atomic<uint32_t>* m_count;
    };

private:
    // The caller's counter, raised, or null when the gate is shut.
    std::atomic<uint32_t>* enter() noexcept {
        using namespace thread_gate_detail;
        ThreadRecord* record = t_record;
        if (!record) [[unlikely]] {
            record = adopt_record();
            if (!record)
                return nullptr;
        }
        std::atomic<uint32_t>& count = record->passes[m_index];
        // The raised counter must be visible before the state is read (store-load order). A
        // closing owner's membarrier orders it when it runs; otherwise the read-modify-write
        // does.
        if (g_light_passes.load(std::memory_order_relaxed)) [[likely]] {
            count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_seq_cst);
        } else {
            count.fetch_add(1, std::memory_order_seq_cst);
        }
        if (m_closed.load(std::memory_order_seq_cst)) [[unlikely]] {
            leave(count);
            return nullptr;
        }
        return &count;
    }
    static void leave(std::atomic<uint32_t>& count) noexcept {
        count.store(count.load(std::memory_order_relaxed) - 1, std::memory_order_release);
    }

    unsigned m_index; // this gate's counter in every thread's record
    std::atomic<bool> m_closed;
};

} // namespace kestavox
