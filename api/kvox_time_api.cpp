// Entry points for the library clock.

#include <kestavox.h>

#include "api/api_frame.h"
#include "api/kvox_verifier.h"
#include "core/library_init.h"
#include "core/session_collection.h"
#include "core/time/clock.h"
#include "core/time/clock_selection.h"

using namespace kestavox;

extern "C" kvox_status_t kvox_get_time(kvox_time_type_t time_type, uint64_t* p_time) {
    const log_site site = KLOG_HERE;
    return api::call(
        site, {.exit = api::exit_test::never, .not_ready = "library isn't initialized"},
        api::nothing_to_check, [&] {
            if (!p_time)
                return api::refuse(API_HERE, KVOX_ERR_BAD_PARAM_2, "p_time must be provided");
            // Every clock answers for the named time types only: a user clock handler would
            // otherwise give its time for any number.
            const int64_t raw_type = api::raw_enum(time_type);
            if (raw_type < KVOX_TIME_LIBRARY_CLOCK || raw_type > KVOX_TIME_DEVICE_TICKS)
                return api::refuse(API_HERE, KVOX_ERR_BAD_PARAM_1,
                                   "time_type {} is not a time type", raw_type);
            const std::shared_ptr<Clock> clock = current_clock();
            if (!clock)
                return KVOX_ERR_NOT_INITIALIZED;
            return clock->get_time(static_cast<kvox_time_type_t>(raw_type), p_time);
        });
}

extern "C" kvox_status_t kvox_set_clock(kvox_clock_t* clock) {
    const log_site site = KLOG_HERE;
    // Shut-down releases the clock, the event threads and the registries: the choice is made
    // whole before or after it, never in between.
    return api::serialised(
        site, {.exit = api::exit_test::never, .not_ready = "Library isn't initialized"},
        [&] { return verifier::kvox_set_clock_verify(clock); },
        [&] {
            if (SessionCollection<SessionTX>* tx = g_p_tx_session_collection.load();
                tx && tx->count())
                return api::refuse(API_HERE, KVOX_ERR_BUSY, "transmit streams are open");
            if (SessionCollection<SessionRX>* rx = g_p_rx_session_collection.load();
                rx && rx->count())
                return api::refuse(API_HERE, KVOX_ERR_BUSY, "receive streams are open");
            const kvox_status_t rc = set_clock_configurations(clock);
            if (rc != KVOX_OK)
                KLOG_AT(API_HERE, spdlog::level::err,
                        "Failed set clock configurations with status: {}", static_cast<int>(rc));
            return rc;
        });
}
