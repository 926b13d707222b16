#include "core/time/clock_selection.h"

#include <new>

#include "core/kestavox_envs.h"
#include "core/time/clock.h"
#include "core/time/event_handler_threads.h"
#include "core/time/linux_clock.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox {

void install_clock(std::shared_ptr<Clock> clock) {
    const std::shared_ptr<Clock> old_clock = current_clock();
    const uint64_t from = old_clock ? old_clock->now() : 0;
    const uint64_t to = clock ? clock->now() : 0;
    const bool rebase = old_clock && clock;
    g_clock.store(std::move(clock));
    if (auto* rtc = dynamic_cast<RTCClock*>(old_clock.get()))
        rtc->stop_calibration();
    // Armed timers (the statistics drain) count in the old clock's time, which may lie far from
    // the new one's (an application clock may start at 0): they keep their distance from now.
    if (!rebase)
        return;
    for (AtomicSharedPtr<EventHandlerManager>* global :
         {&g_p_event_handler_manager_high, &g_p_event_handler_manager_low})
        if (std::shared_ptr<EventHandlerManager> manager = global->load())
            manager->rebase_timer_events(from, to);
}

kvox_status_t set_clock(kvox_clock_t* clock) {
    if (!clock || clock->clock_type != KESTAVOX_PTP_CLOCK)
        return KVOX_OK;
    // The clock is built against its own new calibration thread, and both are installed only
    // when the clock works: a failed choice leaves the previous clock calibrating as before.
    auto manager = std::make_shared<EventHandlerManagerLow>(nullptr);
    std::shared_ptr<LinuxClock> rtc(new (std::nothrow) LinuxClock(
        clock->clock_u.ptp_clock.device_ip, clock->clock_u.ptp_clock.ptp_domain, manager));
    if (!rtc || !rtc->is_valid()) {
        KLOG_WARN("Failed to init PTP time handler. Check that a DPU device is being used to "
                  "obtain PTP time");
        return KVOX_ERR_PTP_CLOCK_INIT;
    }
    // The previous low-priority thread goes first: it stops calibrating the previous clock.
    g_p_event_handler_manager_low.store(manager);
    install_clock(rtc);
    rtc->init_rtc_clock();
    if (std::shared_ptr<EventHandlerManager> high = g_p_event_handler_manager_high.load())
        high->set_may_sleep(false);
    KLOG_DEBUG("Using PTP time handler based on RTC");
    return KVOX_OK;
}

kvox_status_t set_clock_configurations(kvox_clock_t* clock) {
    if (!clock) {
        KLOG_ERROR("clock_configurations is null");
        return KVOX_ERR_BAD_PARAM_1;
    }
    switch (clock->clock_type) {
    case KESTAVOX_USER_CLOCK_HANDLER: {
        const auto& user = clock->clock_u.kvox_user_clock_handler;
        if (!user.clock_handler) {
            KLOG_ERROR("init_config->clock_configurations.clock_u.kvox_user_clock_handler."
                       "clock_handler is set to NULL.");
            return KVOX_ERR_BAD_PARAM_1;
        }
        install_clock(std::make_shared<ExternalClock>(user.clock_handler, user.handler_ctx));
        KLOG_DEBUG("Using user time handler");
        break;
    }
    case KESTAVOX_PTP_CLOCK: {
        KLOG_INFO("Note: REAL_TIME_CLOCK_ENABLE must be TRUE (1) in krxconfig in order to use RTC");
        const kvox_status_t rc = set_clock(clock);
        // A failed choice keeps an adapter clock that was installed before, and with it the
        // real-time stamps of new receive queues.
        g_is_enable_ptp_hw_rt_clock =
            rc == KVOX_OK || dynamic_cast<RTCClock*>(current_clock().get()) != nullptr;
        KLOG_DEBUG("PTP HW real time clock enabled: {}", g_is_enable_ptp_hw_rt_clock);
        if (rc != KVOX_OK)
            return rc;
        break;
    }
    case KESTAVOX_SYSTEM_CLOCK:
        KLOG_DEBUG("Using system time handler");
        // Choosing the system clock after another one brings the system clock back.
        if (!dynamic_cast<SysClock*>(current_clock().get()))
            install_clock(std::make_shared<SysClock>());
        break;
    default:
        KLOG_DEBUG("Invalid time handler flag: init_config->time_handler.time_handler_type {}",
                   clock->clock_type);
        return KVOX_ERR_BAD_PARAM_1;
    }
    KLOG_DEBUG("Time now is {}", clock_handler_now());
    return KVOX_OK;
}

} // namespace kestavox
