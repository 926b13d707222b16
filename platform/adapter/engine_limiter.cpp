#include "platform/adapter/engine_limiter.h"

namespace kestavox::swa {

void SlotLimiter::configure(const RateLimit& limit) {
    if (limit.rate_kbps == m_limit.rate_kbps && limit.burst_bytes == m_limit.burst_bytes &&
        limit.typical_size == m_limit.typical_size)
        return;
    // Carry the next slot over to the new tick size, rounded up to a whole nanosecond.
    uint64_t next_ns =
        m_ticks_per_ns ? static_cast<uint64_t>((m_next + m_ticks_per_ns - 1) / m_ticks_per_ns) : 0;
    m_limit = limit;
    if (limit.rate_kbps == 0 || limit.typical_size == 0) {
        m_ticks_per_ns = 0;
        m_slot = m_tolerance = m_next = 0;
        m_burst = 1;
        return;
    }
    m_ticks_per_ns = limit.rate_kbps;
    // slot = typical * 8 bit / (rate * 1000 bit/s) = typical * 8e6 / rate ns
    m_slot = static_cast<u128>(limit.typical_size) * 8'000'000u;
    m_burst = limit.burst_bytes / limit.typical_size;
    if (m_burst == 0)
        m_burst = 1;
    m_tolerance = m_slot * (m_burst - 1);
    m_next = static_cast<u128>(next_ns) * m_ticks_per_ns;
}

uint64_t SlotLimiter::earliest() const {
    if (m_ticks_per_ns == 0 || m_next <= m_tolerance)
        return 0;
    return static_cast<uint64_t>((m_next - m_tolerance + m_ticks_per_ns - 1) / m_ticks_per_ns);
}

void SlotLimiter::take_slot(uint64_t t_ns) {
    const u128 t = static_cast<u128>(t_ns) * m_ticks_per_ns;
    // Departures are whole nanoseconds: one that left at its slot, only rounded up to the next
    // nanosecond, starts the next slot from its own, or the rounding would add up slot after
    // slot. A departure later than that (the queue was idle, or its doorbell late) restarts the
    // schedule from itself.
    const u128 earliest = m_next > m_tolerance ? m_next - m_tolerance : 0;
    const bool on_time = t < earliest + m_ticks_per_ns;
    m_next = (on_time || t <= m_next ? m_next : t) + m_slot;
}

} // namespace kestavox::swa
