/*
 * Keeps an adapter time line on top of the host's monotonic clock and derives both the tick
 * counter and a TAI real-time clock from it. adapter_ns_locked turns a monotonic reading into
 * adapter nanoseconds through an anchor pair that set_drift_ppm moves, so each drift applies only
 * from its change on. ticks_locked scales adapter nanoseconds by the frequency from a base that
 * set_frequency_khz advances. real_time_locked adds to the host's real time the TAI offset, the
 * adapter's drift away from the host and the summed steps. Public methods take the mutex and the
 * _locked helpers expect it held.
 */
#include "platform/adapter/adapter_clock.h"

#include <algorithm>
#include <cstdint>
#include <ctime>

namespace kestavox::swa {

namespace {
int64_t read_clock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    // Seconds and nanoseconds folded into one signed nanosecond count.
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}
} // namespace

int64_t monotonic_ns() {
    return read_clock(CLOCK_MONOTONIC);
}
int64_t coarse_monotonic_ns() {
    return read_clock(CLOCK_MONOTONIC_COARSE);
}
int64_t realtime_ns() {
    return read_clock(CLOCK_REALTIME);
}

// Anchoring at construction makes adapter time start at zero.
AdapterClock::AdapterClock(uint32_t khz) : m_khz(khz) {
    m_origin_mono = monotonic_ns();
    m_anchor_mono = m_origin_mono;
    m_anchor_adapter = 0;
}

int64_t AdapterClock::adapter_ns_locked(int64_t mono_ns) const {
    double elapsed = static_cast<double>(mono_ns - m_anchor_mono);
    // With 50 ppm drift, 1,000,000 host ns since the anchor give 1,000,050 adapter ns past
    // m_anchor_adapter.
    return m_anchor_adapter + static_cast<int64_t>(elapsed * (1.0 + m_drift_ppm * 1e-6));
}

uint32_t AdapterClock::frequency_khz() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_khz;
}

uint64_t AdapterClock::ticks() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return ticks_locked(adapter_ns_locked(monotonic_ns()));
}

AdapterClock::Instant AdapterClock::now() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The host's real-time and monotonic clocks read at one instant: the middle of two
    // monotonic reads around the real-time one, taken again when the thread was held up
    // between them.
    int64_t before = 0, real = 0, after = 0;
    for (int tries = 0; tries < 4; ++tries) {
        before = monotonic_ns();
        real = realtime_ns();
        after = monotonic_ns();
        // A 1 µs spread counts as one instant; after four tries the last reading is used anyway.
        if (after - before < 1000)
            break;
    }
    // The midpoint of the two reads stands for the real-time read; after minus mid is half the
    // spread, clamped to 32 bits.
    const int64_t mono = before + (after - before) / 2;
    return {real_time_locked(mono, real), adapter_ns_locked(mono),
            static_cast<uint32_t>(std::min<int64_t>(after - mono, UINT32_MAX))};
}

uint64_t AdapterClock::ticks_at(const Instant& from, uint64_t engine_ns) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Both time lines run at the adapter's rate: the moment lies as far from the instant on
    // one as on the other.
    return ticks_locked(from.adapter_ns + static_cast<int64_t>(engine_ns - from.engine_ns));
}

uint64_t AdapterClock::ticks_locked(int64_t adapter_ns) const {
    int64_t ns = adapter_ns - m_tick_base_ns;
    // Moments before the last frequency change read as the tick base rather than earlier ticks.
    if (ns < 0)
        ns = 0;
    // The 128-bit product cannot overflow: at 156,250 kHz, 1,000 ns give 156,250,000 / 1,000,000 =
    // 156 ticks, rounded down.
    unsigned __int128 t = static_cast<unsigned __int128>(ns) * m_khz / 1'000'000;
    return m_tick_base + static_cast<uint64_t>(t);
}

bool AdapterClock::real_time_ns(uint64_t& ns) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A negative count fails every read, a positive one fails that many reads, zero fails none.
    if (m_fail_reads != 0) {
        if (m_fail_reads > 0)
            --m_fail_reads;
        return false;
    }
    ns = real_time_locked(monotonic_ns(), realtime_ns());
    return true;
}

uint64_t AdapterClock::engine_time_ns() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return real_time_locked(monotonic_ns(), realtime_ns());
}

uint64_t AdapterClock::real_time_locked(int64_t mono, int64_t host_real) const {
    // Zero without drift; at 100 ppm, one second after construction the adapter is 100,000 ns
    // ahead.
    int64_t deviation = adapter_ns_locked(mono) - (mono - m_origin_mono);
    return static_cast<uint64_t>(host_real + tai_offset_ns + deviation + m_step_ns);
}

void AdapterClock::set_drift_ppm(double ppm) {
    std::lock_guard<std::mutex> lock(m_mutex);
    int64_t mono = monotonic_ns();
    // Re-anchoring at the current adapter time keeps the old rate for time already passed, so the
    // clock does not jump.
    m_anchor_adapter = adapter_ns_locked(mono);
    m_anchor_mono = mono;
    m_drift_ppm = ppm;
}

void AdapterClock::step(int64_t ns) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_step_ns += ns;
}

void AdapterClock::set_frequency_khz(uint32_t khz) {
    // A zero frequency would stop the counter, so it is ignored.
    if (khz == 0)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    int64_t now = adapter_ns_locked(monotonic_ns());
    int64_t ns = now - m_tick_base_ns;
    // Ticks up to now are banked at the old rate so the counter continues without a jump.
    if (ns > 0)
        m_tick_base +=
            static_cast<uint64_t>(static_cast<unsigned __int128>(ns) * m_khz / 1'000'000);
    m_tick_base_ns = now;
    m_khz = khz;
}

void AdapterClock::fail_reads(int times) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fail_reads = times;
}

} // namespace kestavox::swa
