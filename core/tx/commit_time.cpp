#include "core/tx/commit_time.h"

#include <limits>
#include <memory>

#include "core/time/clock.h"

namespace kestavox {

kvox_status_t resolve_commit_time(log_site site, int id, uint64_t& time,
                                  kvox_commit_flags_t flags) {
    if (time == 0)
        return KVOX_OK;
    const std::shared_ptr<Clock> clock = current_clock();
    if (!clock)
        return KVOX_ERR_NOT_INITIALIZED;
    const uint64_t now = clock->now();
    if (flags & KVOX_COMMIT_RELATIVE_TIME) {
        // An offset that wraps past the largest time would land in the past.
        if (time > std::numeric_limits<uint64_t>::max() - now) {
            KLOG_AT(site, spdlog::level::warn, "id {} relative timeout {} wraps past the clock {}",
                    id, time, clock->to_library_time(now));
            return KVOX_ERR_BAD_PARAM_2;
        }
        time += now;
        return KVOX_OK;
    }
    const uint64_t library_now = clock->to_library_time(now);
    if (time < library_now) {
        KLOG_AT(site, spdlog::level::warn, "id {} timeout {} is in the past, now time is {}", id,
                time, library_now);
        return KVOX_ERR_BAD_PARAM_2;
    }
    time = clock->to_handler_time(time);
    // 0 would mean "now"; only a clock whose handler reads its epoch gets here.
    if (time == 0)
        time = 1;
    return KVOX_OK;
}

} // namespace kestavox
