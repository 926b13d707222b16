#include "core/time/event_handler_threads.h"

#include <pthread.h>
#include <sched.h>

#include "core/time/clock.h"
#include "core/time/real_time_budget.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox {

namespace {

// The calling thread's real-time priority, left while it spins past its budget
// (real_time_budget.h) and taken back before it sleeps, so that it wakes as promptly as before.
class RealTimeSpin {
public:
    void woke() { m_budget.woke(steady_clock_ns()); }
    void spinning() {
        if (m_left || !m_budget.spent(steady_clock_ns()))
            return;
        int policy = SCHED_OTHER;
        if (pthread_getschedparam(pthread_self(), &policy, &m_param) != 0 ||
            (policy != SCHED_RR && policy != SCHED_FIFO))
            return; // not real-time (no privilege, or not set yet): nothing to leave
        const sched_param ordinary{};
        if (pthread_setschedparam(pthread_self(), SCHED_OTHER, &ordinary) == 0) {
            m_policy = policy;
            m_left = true;
        }
    }
    void sleeping() {
        m_budget.sleeping(steady_clock_ns());
        if (m_left && pthread_setschedparam(pthread_self(), m_policy, &m_param) == 0)
            m_left = false;
    }

private:
    RealTimeBudget m_budget;
    bool m_left = false; // the real-time priority below is left
    int m_policy = SCHED_OTHER;
    sched_param m_param{};
};

} // namespace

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
    RealTimeSpin real_time;
    real_time.woke();
    // Sleeps until `timeout_ns` (0: until work comes) with the thread's priority back.
    auto sleep = [&](uint64_t timeout_ns) {
        real_time.sleeping();
        wait_for_work(timeout_ns);
        real_time.woke();
    };
    while (is_running()) {
        real_time.spinning();
        if (serve_timers_and_actions())
            continue;
        if (m_timer.empty()) {
            if (queue_empty())
                sleep(0);
            continue;
        }
        if (!may_sleep())
            continue;
        const uint64_t now = clock_handler_now();
        if (!queue_empty())
            continue;
        const uint64_t sleep_ns = high_sleep_ns(m_timer.first_expiry(), wakeup_margin(), now);
        if (sleep_ns)
            sleep(sleep_ns);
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
