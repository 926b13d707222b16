// Entry points for the library clock.

#include <kestavox.h>

#include "api/api_frame.h"
#include "core/time/clock.h"

using namespace kestavox;

extern "C" kvox_status_t kvox_get_time(kvox_time_type_t time_type, uint64_t* p_time) {
    if (!kvox_library_ready()) {
        KLOG_DEBUG("library isn't initialized");
        return KVOX_ERR_NOT_INITIALIZED;
    }
    if (!p_time) {
        KLOG_DEBUG("p_time must be provided");
        return KVOX_ERR_BAD_PARAM_2;
    }
    const std::shared_ptr<Clock> clock = current_clock();
    if (!clock)
        return KVOX_ERR_NOT_INITIALIZED;
    return api::guarded(KLOG_HERE, api::entry_kind::plain,
                        [&] { return clock->get_time(time_type, p_time); });
}
