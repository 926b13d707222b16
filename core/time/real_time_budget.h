#pragma once

// How long a thread at a real-time priority may stay awake. The kernel stops every real-time
// thread of a CPU once they have run 95% of a second (sched_rt_runtime_us of
// sched_rt_period_us) until that second is over: a thread that spins through its timers at a
// real-time priority, as the high event thread does while they are closer together than its
// wake-up margin (or always, when it may not sleep), would be stopped for some 50 ms every
// second, every doorbell due then rung that late. Awake for more than half of a second, it
// spins on as an ordinary thread instead, and takes its priority back when it next sleeps.

#include <cstdint>

namespace kestavox {

class RealTimeBudget {
public:
    static constexpr uint64_t window_ns = 1'000'000'000;
    static constexpr uint64_t budget_ns = window_ns / 2;

    // The thread runs from `now` (monotonic ns): it started, or woke from a sleep.
    void woke(uint64_t now) {
        roll(now);
        m_awake_since = now;
    }
    // The thread goes to sleep at `now`.
    void sleeping(uint64_t now) {
        roll(now);
        m_awake_in_window += now - m_awake_since;
        m_awake_since = now;
    }
    // Whether the thread has been awake for more than the budget of the current window.
    bool spent(uint64_t now) {
        roll(now);
        return m_awake_in_window + (now - m_awake_since) > budget_ns;
    }

private:
    // A new window counts from its start what the thread was awake of it.
    void roll(uint64_t now) {
        if (now - m_window_start < window_ns)
            return;
        m_window_start = now;
        m_awake_in_window = 0;
        if (m_awake_since < now)
            m_awake_since = now;
    }

    uint64_t m_window_start = 0;
    uint64_t m_awake_in_window = 0;
    uint64_t m_awake_since = 0;
};

} // namespace kestavox
