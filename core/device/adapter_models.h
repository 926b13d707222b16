#pragma once

// Behaviour that depends on the adapter model, named by the PCI device id the device reads from
// its verbs attributes.

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "platform/adapter/adapter_ids.h"

namespace kestavox {

using device_ids = kvox_swa_device_id;

// Models with a PTP hardware real-time clock.
inline const std::unordered_set<int> ptp_rt_clock_device_ids = {
    KVOX_SWA_DEVICE_FIRST_RTC,
    KVOX_SWA_DEVICE_M4,
    KVOX_SWA_DEVICE_GAP_ROUNDING_THRESHOLD,
    KVOX_SWA_DEVICE_M6,
    KVOX_SWA_DEVICE_LAST_RX_RANGE,
    KVOX_SWA_DEVICE_M8,
    KVOX_SWA_DEVICE_LATEST,
};

// The lowest of them: receive queues of this model and later ones may stamp in real time.
constexpr int k_first_rt_clock_device_id = KVOX_SWA_DEVICE_FIRST_RTC;

// Granularity of each clock model's time unit, used by transmit pacing.
inline const std::unordered_map<int, uint64_t> device_time_granularity_by_id = [] {
    std::unordered_map<int, uint64_t> granularity;
    for (int id : ptp_rt_clock_device_ids)
        granularity.emplace(id, 8192);
    return granularity;
}();

} // namespace kestavox
