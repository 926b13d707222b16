#include "core/time/event_handler_threads.h"

#include "core/time/clock.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox {

EventHandlerManagerHigh::EventHandlerManagerHigh(const kvox_cpu_set_t* cpu_set)
    : EventHandlerManager(KVOX_PRIORITY_HIGH, KVOX_EVENT_HANDLER_HIGH) {
    KLOG_DEBUG("");
    start_thread(cpu_set);
}

// The thread runs this object's loop: it is stopped before the object stops being one.
EventHandlerManagerHigh::~EventHandlerManagerHigh() {
    KLOG_DEBUG("");
    free_evh_resources();
}

void* EventHandlerManagerHigh::thread_loop() {
    print_thread_info("High priority internal thread");
    while (is_running()) {
        if (serve_timers_and_actions())
            continue;
        if (m_timer.empty()) {
            if (queue_empty())
                wait_for_work(0);
            continue;
        }
        if (!may_sleep())
            continue;
        const uint64_t now = clock_handler_now();
        if (!queue_empty())
            continue;
        const uint64_t sleep_ns = high_sleep_ns(m_timer.first_expiry(), wakeup_margin(), now);
        if (sleep_ns)
            wait_for_work(sleep_ns);
    }
    return nullptr;
}

EventHandlerManagerLow::EventHandlerManagerLow(const kvox_cpu_set_t* cpu_set)
    : EventHandlerManager(KVOX_PRIORITY_LOW, KVOX_EVENT_HANDLER_LOW) {
    KLOG_DEBUG("");
    start_thread(cpu_set);
}

EventHandlerManagerLow::~EventHandlerManagerLow() {
    KLOG_DEBUG("");
    free_evh_resources();
}

void* EventHandlerManagerLow::thread_loop() {
    print_thread_info("Low priority internal thread");
    while (is_running()) {
        if (serve_timers_and_actions())
            continue;
        if (!m_timer.empty()) {
            const uint64_t expiry = m_timer.first_expiry();
            const uint64_t now = clock_handler_now();
            if (expiry > now && queue_empty())
                wait_for_work(expiry - now);
            continue;
        }
        if (queue_empty())
            wait_for_work(0);
    }
    return nullptr;
}

} // namespace kestavox
