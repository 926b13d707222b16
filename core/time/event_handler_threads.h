#pragma once

#include "core/time/event_handler_manager.h"

namespace kestavox {

// Fires the transmit doorbell timers and the statistics drain. It sleeps until the wake-up margin
// before its next timer and spins the rest, so that doorbells ring on time; awake at its
// real-time priority for more than half of a second, it spins on as an ordinary thread until it
// next sleeps (real_time_budget.h), so that the kernel never stops it for the rest of a second.
class EventHandlerManagerHigh : public EventHandlerManager {
public:
    // Starts the thread; with a CPU set it is pinned there.
    explicit EventHandlerManagerHigh(const kvox_cpu_set_t* cpu_set);
    ~EventHandlerManagerHigh() override;

    void* thread_loop() override;
};

// Fires the PTP clock's periodic calibration; it simply sleeps until its next expiry.
class EventHandlerManagerLow : public EventHandlerManager {
public:
    explicit EventHandlerManagerLow(const kvox_cpu_set_t* cpu_set);
    ~EventHandlerManagerLow() override;

    void* thread_loop() override;
};

} // namespace kestavox
