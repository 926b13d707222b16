#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <kestavox.h>

namespace kestavox {

class RateCalculator;

// What a session knows of a send ring before it exists.
struct base_tx_ring_param {
    uint64_t num_of_strides = 0; // header strides: packets of all chunks
    uint32_t stream_index = 0;   // 0, or 1 for the redundant stream
    uint16_t max_usr_hdr = 0;    // largest application header
    uint8_t ttl = 0;             // multicast TTL, 0 = socket default
    bool has_app_hdr = false;
    bool mp_wqe = false; // multi-packet WQEs wanted
};

// What the send queue needs to open its socket and install the stream's rate.
struct derived_tx_ring_param {
    std::shared_ptr<RateCalculator> rate_calc;
    std::string source_ip;
    std::string destination_ip;
    uint16_t source_port = 0; // host order, 0 = any
    uint16_t destination_port = 0;
    std::optional<kvox_qos_attr> qos; // a copy: the caller's record is not kept
    uint32_t typical_packet_size = 0; // bytes on the wire
    uint32_t burst_bytes = 0;
    uint32_t reserved = 0;
};

} // namespace kestavox
