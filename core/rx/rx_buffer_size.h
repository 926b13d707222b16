#pragma once

#include <cstddef>
#include <cstdint>

#include <kestavox.h>

namespace kestavox {

// The 32-bit power-of-two smear: the smallest power of two not below x; 0 for x = 0 and for x
// above 2^31.
constexpr uint32_t next_pow2(uint32_t x) {
    x -= 1;
    x |= x >> 1;
    x |= x >> 2;
    x |= x >> 4;
    x |= x >> 8;
    x |= x >> 16;
    return x + 1;
}

// The geometry of a striding receive buffer: strides per receive work request and the number of
// requests for `num_of_elems` packets.
struct rx_geometry {
    uint32_t strides;  // per WQE
    uint32_t wqes;     // WQEs
    uint64_t elements; // strides in all
};
rx_geometry rx_buffer_geometry(uint32_t num_of_elems, bool placement);

// Sizes a receive stream's buffer before any memory exists: the payload and header bytes the
// stream needs and the stride of each block (written into `buffer_attr`). `net_len` 0 takes the
// network header length from the local address. `hdr_size_out` may be null.
kvox_status_t calc_buffer_size(kvox_in_stream_type_t rx_type, sockaddr_in& local_nic_addr,
                               kvox_in_buffer_attr& buffer_attr, size_t* payload_size_out,
                               size_t* hdr_size_out, uint16_t net_len, bool placement);

// The platform entry of kvox_in_query_buffer_size: calc_buffer_size with the network header
// length of the local address.
kvox_status_t calc_rx_buffer_size(kvox_in_stream_type_t rx_type, sockaddr_in& local_nic_addr,
                                  kvox_in_buffer_attr& buffer_attr, size_t* payload_size_out,
                                  size_t* hdr_size_out, bool placement);

} // namespace kestavox
