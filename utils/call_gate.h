#pragma once

#include <atomic>
#include <cstdint>

namespace kestavox {

// A gate that any number of callers pass at once and one owner shuts. Closing waits until
// every caller that got in has left; from then on nobody gets in until the owner opens it
// again, so the owner may replace or free what the callers use. Passing costs one atomic
// increment and one decrement; code that does not pass pays nothing.
class CallGate {
public:
    explicit CallGate(bool open) noexcept : m_word(open ? 0 : k_closed) {}
    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;

    // True when the caller is in and must leave(); false when the gate is shut.
    bool enter() noexcept {
        if (m_word.load(std::memory_order_relaxed) & k_closed)
            return false;
        if (m_word.fetch_add(1, std::memory_order_acquire) & k_closed) {
            leave();
            return false;
        }
        return true;
    }

    void leave() noexcept {
        if (m_word.fetch_sub(1, std::memory_order_release) == (k_closed | 1))
            m_word.notify_all();
    }

    // Shuts the gate and returns once the callers inside have left. One owner at a time (the
    // owner serialises its close and open calls itself); a caller inside must not close it.
    void close() noexcept {
        uint32_t word = m_word.fetch_or(k_closed, std::memory_order_acq_rel) | k_closed;
        while (word != k_closed) {
            m_word.wait(word, std::memory_order_acquire);
            word = m_word.load(std::memory_order_acquire);
        }
    }

    void open() noexcept { m_word.fetch_and(~k_closed, std::memory_order_release); }

    bool is_open() const noexcept {
        return (m_word.load(std::memory_order_acquire) & k_closed) == 0;
    }

private:
    static constexpr uint32_t k_closed = 0x8000'0000u;
    // Bit 31: shut; the rest: callers inside (and, for an instant, callers turned away).
    std::atomic<uint32_t> m_word;
};

// One pass through a gate for the life of a scope.
class GatePass {
public:
    explicit GatePass(CallGate& gate) noexcept : m_gate(gate), m_in(gate.enter()) {}
    ~GatePass() {
        if (m_in)
            m_gate.leave();
    }
    GatePass(const GatePass&) = delete;
    GatePass& operator=(const GatePass&) = delete;

    explicit operator bool() const noexcept { return m_in; }

private:
    CallGate& m_gate;
    bool m_in;
};

} // namespace kestavox
