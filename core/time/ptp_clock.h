#pragma once

#include "core/time/clock.h"

namespace kestavox {

// Base of the clocks that read an adapter's PTP hardware clock. The concrete clock fills in
// `get_time` and marks itself valid once its adapter answers.
class PTPClock : public Clock {
public:
    PTPClock(clock_handler_t handler, void* context, uint8_t domain);
    // Reads through `ptp_clock_time_handler` with this object as the context.
    explicit PTPClock(uint8_t domain);
    ~PTPClock() override;

    // The handler of every PTP clock: `context` is the clock itself. A failed reading gives 0.
    static uint64_t ptp_clock_time_handler(void* context);

    uint8_t domain() const { return m_domain; }
    bool is_valid() const { return m_valid; }

protected:
    uint8_t m_domain; // ST 2059-2 PTP domain; kept for the adapter clock, not used for reading
    bool m_valid = false;
};

} // namespace kestavox
