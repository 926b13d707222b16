#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/time/clock.h"

namespace kestavox::test {

// Installs an ExternalClock that reads a value the test sets, and puts the previous global
// clock back when it goes. Timer tests move time by hand: nothing waits on the wall clock.
class ManualClock {
public:
    explicit ManualClock(uint64_t start = 0) : m_now(start) {
        m_previous = g_clock.exchange(std::make_shared<ExternalClock>(&ManualClock::read, this));
    }
    ~ManualClock() { g_clock.store(m_previous); }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    void set(uint64_t now) { m_now.store(now); }
    void advance(uint64_t ns) { m_now.fetch_add(ns); }
    uint64_t get() const { return m_now.load(); }
    uint64_t reads() const { return m_reads.load(); }

private:
    static uint64_t read(void* context) {
        auto* self = static_cast<ManualClock*>(context);
        self->m_reads.fetch_add(1);
        return self->m_now.load();
    }

    std::atomic<uint64_t> m_now;
    std::atomic<uint64_t> m_reads{0};
    std::shared_ptr<Clock> m_previous;
};

} // namespace kestavox::test
