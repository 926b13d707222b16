#pragma once

// The adapters the transmit data path writes work requests for, and the model thresholds of its
// pacing, by PCI id.

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/adapter/adapter_ids.h"

namespace kestavox {

constexpr uint32_t k_supported_vendor_ids[] = {KVOX_SWA_PCI_VENDOR_ID, KVOX_SWA_PCI_VENDOR_ID_ALT};
// Older models use other queue formats.
constexpr uint32_t k_first_supported_device_id = KVOX_SWA_DEVICE_FIRST_SUPPORTED;
// Models up to this one pace with inter-burst gaps in whole 64 ns units; later models take the
// exact gap.
constexpr uint32_t k_gap_rounding_threshold_device_id = KVOX_SWA_DEVICE_GAP_ROUNDING_THRESHOLD;

// The largest frame the supported adapters send (a 9216-byte jumbo frame, network headers
// included); a longer one ends its send queue with an error completion.
constexpr uint32_t k_max_frame_bytes = 9216;

constexpr bool is_supported_vendor(uint32_t vendor_id) {
    return std::find(std::begin(k_supported_vendor_ids), std::end(k_supported_vendor_ids),
                     vendor_id) != std::end(k_supported_vendor_ids);
}

} // namespace kestavox
