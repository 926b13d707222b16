// The adapter clock: a free-running counter at the capability frequency, taken from the host's
// monotonic clock, and a real-time clock in TAI standing in for a PTP-disciplined clock. Both
// share one time line, so tests can drift or step the adapter against the host.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/adapter/swa_api.h"

namespace kestavox::swa {

class KSWA_API AdapterClock {
public:
    explicit AdapterClock(uint32_t khz);

    uint32_t frequency_khz() const;
    // Ticks of the free-running counter.
    uint64_t ticks() const;
    // One instant on both the engine's time line (engine_time_ns()) and the adapter's own.
    struct Instant {
        uint64_t engine_ns;
        int64_t adapter_ns;
        // How far the two may lie from one moment: half the time the host's clocks took to
        // read.
        uint32_t uncertainty_ns = 0;
    };
    Instant now() const;
    // What the free-running counter read, reads or will read at `engine_ns` on the engine's
    // time line: a frame's arrival stamped in ticks. Stamps placed from one instant differ by
    // exactly what their moments differ.
    uint64_t ticks_at(const Instant& from, uint64_t engine_ns) const;
    // Real time in TAI nanoseconds; false when a read failure was injected.
    bool real_time_ns(uint64_t& ns) const;
    // The same clock as the adapter's own engine reads it: injected read failures are for
    // the library's reads only.
    uint64_t engine_time_ns() const;

    void set_drift_ppm(double ppm);
    // Steps the real-time clock, as a PTP servo does.
    void step(int64_t ns);
    void set_frequency_khz(uint32_t khz);
    void fail_reads(int times);

    // TAI is ahead of UTC by 37 s since 2017 (IERS Bulletin C).
    static constexpr int64_t tai_offset_ns = 37'000'000'000;

private:
    // Adapter nanoseconds since construction for a host monotonic reading.
    int64_t adapter_ns_locked(int64_t mono_ns) const;
    // The real-time clock for a host monotonic and real-time reading of one instant.
    uint64_t real_time_locked(int64_t mono_ns, int64_t host_real_ns) const;
    uint64_t ticks_locked(int64_t adapter_ns) const;

    mutable std::mutex m_mutex; // guards every member below
    uint32_t m_khz;
    int64_t m_origin_mono;    // host monotonic ns at construction
    int64_t m_anchor_mono;    // host monotonic ns where the current drift started
    int64_t m_anchor_adapter; // adapter ns at m_anchor_mono
    double m_drift_ppm = 0.0;
    // Steps move the real-time clock only; the free-running counter never jumps.
    int64_t m_step_ns = 0;
    // Ticks already counted at the last frequency change, and adapter ns at that moment.
    uint64_t m_tick_base = 0;
    int64_t m_tick_base_ns = 0;
    mutable int m_fail_reads = 0;
};

int64_t monotonic_ns();
// The monotonic clock at the kernel's tick: no faster than it, read for a few nanoseconds.
int64_t coarse_monotonic_ns();
KSWA_API int64_t realtime_ns();

} // namespace kestavox::swa
