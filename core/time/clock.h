#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <kestavox.h>

#include "core/time/atomic_shared_ptr.h"

namespace kestavox {

// Current time in ns, with no offset; `context` is the clock's own argument.
using clock_handler_t = uint64_t (*)(void* context);

// The library's time source. Two ways to read it: `get_time` knows the time types of the C API
// and, for the system clock, the TAI offset; the handler is the raw reading that timers and
// transmit scheduling use, a plain function call with no virtual dispatch.
//
// An application counts time in the base `get_time(KVOX_TIME_LIBRARY_CLOCK)` answers (on the
// system clock TAI, the handler's UTC + 37 s); every absolute time it gives goes through
// `to_handler_time` before timers see it, so both ways of reading the clock name one instant.
class Clock {
public:
    Clock(clock_handler_t handler, void* context);
    virtual ~Clock();
    Clock(const Clock&) = delete;
    Clock& operator=(const Clock&) = delete;

    virtual kvox_status_t get_time(kvox_time_type_t type, uint64_t* out) = 0;

    uint64_t now() const { return m_handler(m_context); }
    clock_handler_t handler() const { return m_handler; }
    void* context() const { return m_context; }
    int64_t offset() const { return m_offset; }

    // Between the application's time base and the handler's: a handler time plus this is
    // what `get_time(KVOX_TIME_LIBRARY_CLOCK)` answers for that instant.
    uint64_t library_offset() const { return m_library_offset; }
    uint64_t to_library_time(uint64_t handler_time) const {
        return handler_time + m_library_offset;
    }
    // A time before the handler's epoch is 0: long past either way.
    uint64_t to_handler_time(uint64_t library_time) const {
        return library_time > m_library_offset ? library_time - m_library_offset : 0;
    }

protected:
    // TAI runs 37 s ahead of UTC since 2017 (ST 2059-1 counts PTP time in TAI).
    static constexpr int64_t k_tai_offset_ns = 37'000'000'000;

    int64_t m_offset = k_tai_offset_ns;
    // m_offset for a clock whose `get_time` adds it, else 0.
    uint64_t m_library_offset = 0;
    clock_handler_t m_handler;
    void* m_context;
};

// The wall clock as ns since the epoch; `get_time` adds the TAI offset.
class SysClock : public Clock {
public:
    SysClock();
    ~SysClock() override;

    kvox_status_t get_time(kvox_time_type_t type, uint64_t* out) override;
    static uint64_t sys_clock_time_handler(void* context);
};

// The application's own clock function; it may be called from several threads at once.
class ExternalClock : public Clock {
public:
    // Throws std::invalid_argument for a null handler.
    ExternalClock(clock_handler_t handler, void* context);
    ~ExternalClock() override;

    kvox_status_t get_time(kvox_time_type_t type, uint64_t* out) override;
};

// The global clock. Empty until start-up installs a SysClock; replaced while the library runs,
// so every reader takes its own counted reference (`current_clock`) before calling it.
extern AtomicSharedPtr<Clock> g_clock;

inline std::shared_ptr<Clock> current_clock() {
    return g_clock.load();
}

// The global clock's handler reading, or 0 while there is no clock.
uint64_t clock_handler_now();

// The host's steady (monotonic) clock, ns.
uint64_t steady_clock_ns();

} // namespace kestavox
