/*
 * Constructs PTP clocks and supplies their shared time handler, which casts its context back to a
 * PTPClock and reads library time through the virtual get_time; a null context or a failed reading
 * gives 0.
 */
#include "core/time/ptp_clock.h"

#include "utils/logger/kesta_logger.h"

namespace kestavox {

PTPClock::PTPClock(clock_handler_t handler, void* context, uint8_t domain)
    : Clock(handler, context), m_domain(domain) {
    KLOG_DEBUG("");
}

PTPClock::PTPClock(uint8_t domain)
    : Clock(&PTPClock::ptp_clock_time_handler, static_cast<PTPClock*>(this)), m_domain(domain) {
    KLOG_DEBUG("");
}

PTPClock::~PTPClock() {
    KLOG_DEBUG("");
}

uint64_t PTPClock::ptp_clock_time_handler(void* context) {
    auto* clock = static_cast<PTPClock*>(context);
    if (!clock)
        return 0;
    uint64_t time = 0;
    return clock->get_time(KVOX_TIME_LIBRARY_CLOCK, &time) == KVOX_OK ? time : 0;
}

} // namespace kestavox
