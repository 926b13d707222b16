#pragma once

// The adapters the receive data path knows the completion format and timestamps of, by PCI id.

#include <cstdint>

#include "core/device/adapter_models.h"
#include "core/tx/tx_adapter_models.h"

namespace kestavox {

// A contiguous range of models and the newest one.
constexpr bool is_rx_supported_model(uint32_t device_id) {
    return (device_id >= KVOX_SWA_DEVICE_FIRST_SUPPORTED &&
            device_id <= KVOX_SWA_DEVICE_LAST_RX_RANGE) ||
           device_id == KVOX_SWA_DEVICE_LATEST;
}

// Models whose receive queues can stamp packets with the PTP real-time clock.
inline bool has_rt_clock(uint32_t device_id) {
    return ptp_rt_clock_device_ids.count(static_cast<int>(device_id)) != 0;
}

} // namespace kestavox
