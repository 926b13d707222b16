// Entry points for the library clock.

#include <mutex>

#include <kestavox.h>

#include "api/api_frame.h"
#include "api/kvox_verifier.h"
#include "core/library_init.h"
#include "core/session_collection.h"
#include "core/time/clock.h"
#include "core/time/clock_selection.h"

using namespace kestavox;

extern "C" kvox_status_t kvox_get_time(kvox_time_type_t time_type, uint64_t* p_time) {
    const api::LibraryCall call;
    if (!call) {
        KLOG_DEBUG("library isn't initialized");
        return KVOX_ERR_NOT_INITIALIZED;
    }
    if (!p_time) {
        KLOG_DEBUG("p_time must be provided");
        return KVOX_ERR_BAD_PARAM_2;
    }
    // Every clock answers for the named time types only: a user clock handler would otherwise
    // give its time for any number.
    const int64_t raw_type = api::raw_enum(time_type);
    if (raw_type < KVOX_TIME_LIBRARY_CLOCK || raw_type > KVOX_TIME_DEVICE_TICKS) {
        KLOG_DEBUG("time type {} is not a time type", raw_type);
        return KVOX_ERR_BAD_PARAM_1;
    }
    const auto type = static_cast<kvox_time_type_t>(raw_type);
    const std::shared_ptr<Clock> clock = current_clock();
    if (!clock)
        return KVOX_ERR_NOT_INITIALIZED;
    return api::guarded(KLOG_HERE, api::entry_kind::plain,
                        [&] { return clock->get_time(type, p_time); });
}

extern "C" kvox_status_t kvox_set_clock(kvox_clock_t* clock) {
    if (const kvox_status_t rc = verifier::kvox_set_clock_verify(clock); rc != KVOX_OK) {
        KLOG_ERROR("Bad argument param, ret = {}", static_cast<int>(rc));
        return rc;
    }
    return api::guarded(KLOG_HERE, api::entry_kind::plain, [&] {
        // Shut-down releases the clock, the event threads and the registries: the choice is
        // made whole before or after it, never in between. The mutex serialises it with
        // start-up and shut-down, so it needs no pass through the shut-down gate.
        std::lock_guard lock(g_init_mutex);
        if (!kvox_library_ready()) {
            KLOG_ERROR("Library isn't initialized");
            return KVOX_ERR_NOT_INITIALIZED;
        }
        if (SessionCollection<SessionTX>* tx = g_p_tx_session_collection.load(); tx && tx->count())
            return KVOX_ERR_BUSY;
        if (SessionCollection<SessionRX>* rx = g_p_rx_session_collection.load(); rx && rx->count())
            return KVOX_ERR_BUSY;
        const kvox_status_t rc = set_clock_configurations(clock);
        if (rc != KVOX_OK)
            KLOG_ERROR("Failed set clock configurations with status: {}", static_cast<int>(rc));
        return rc;
    });
}
