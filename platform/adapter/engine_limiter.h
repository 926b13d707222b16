// The rate limit of one send queue, in slots: every WQE (packet or dummy) and every packet of a
// multi-packet WQE takes one slot of typical_size * 8 / rate seconds, and up to
// max(1, burst_bytes / typical_size) slots saved while the queue was idle may leave back to
// back. Time is kept exactly, in ticks of 1 / rate_kbps ns, so that a schedule never drifts
// from its slot arithmetic by rounding.
#pragma once

#include <cstdint>

#include "platform/adapter/send_queue.h"

namespace kestavox::swa {

class SlotLimiter {
public:
    // A limit with rate 0 (or without a packet size) switches the limiter off.
    void configure(const RateLimit& limit);
    bool active() const { return m_ticks_per_ns != 0; }
    const RateLimit& limit() const { return m_limit; }
    uint32_t burst_slots() const { return m_burst; }

    // Earliest time (ns, rounded up) at which the next WQE may leave.
    uint64_t earliest() const;
    // The next WQE leaves at `t_ns` (not before earliest()) and takes its slot.
    void take(uint64_t t_ns) {
        if (active())
            take_slot(t_ns);
    }

private:
    void take_slot(uint64_t t_ns);

    using u128 = unsigned __int128;
    RateLimit m_limit;
    uint64_t m_ticks_per_ns = 0; // the rate in kbit/s
    u128 m_slot = 0;             // ticks per slot: typical_size * 8e6
    u128 m_tolerance = 0;        // (burst - 1) slots may be taken ahead of their time
    u128 m_next = 0;             // theoretical start of the next slot, in ticks
    uint32_t m_burst = 1;
};

} // namespace kestavox::swa
