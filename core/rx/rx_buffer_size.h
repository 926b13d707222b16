#pragma once

#include <cstddef>
#include <cstdint>

#include <kestavox.h>

namespace kestavox {

class Device;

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

// Where a receive stream's packets go, worked out once from what the stream asks for: the
// receive queue (strides per work request, work requests), what the adapter reserves per packet
// and how that is laid out over the payload and header blocks. The buffer-size query reports it,
// the ring allocates and lays out by it and polls with its packet limit.
struct rx_geometry {
    uint32_t strides = 0;  // per WQE; placement order: the buffer's strides
    uint32_t wqes = 0;     // WQEs
    uint64_t elements = 0; // strides in all
    bool placement = false;
    // Bytes of Ethernet, IPv4 and UDP headers before each packet's own (0 for placement order,
    // where the adapter writes from the UDP payload on).
    uint16_t net_len = 0;
    // The queue's strides are laid out over the blocks by a pattern key: network headers
    // dropped (raw streams keep them in the header block), header block, payload block, padding.
    // Without one, each queue stride lies whole in the payload block.
    bool pattern = false;
    uint16_t queue_stride = 0;   // bytes the adapter reserves per packet
    uint16_t hdr_stride = 0;     // header block stride (raw: with the network headers); 0: none
    uint16_t payload_stride = 0; // payload block stride
    uint16_t scatter_offset = 0; // placement order, payload streams: the skipped header
    // The most bytes a packet can bring and still land whole; a longer one would be cut.
    uint32_t packet_limit = 0;

    // Network header bytes the pattern drops before each packet's own headers.
    uint16_t dropped_net = 0;

    uint64_t payload_bytes() const { return uint64_t{payload_stride} * elements; }
    uint64_t hdr_bytes() const { return uint64_t{hdr_stride} * elements; }
};

// The receive queue for `num_of_elems` packets: strides per WQE, WQEs and strides in all.
rx_geometry rx_buffer_geometry(uint32_t num_of_elems, bool placement);

// The whole geometry of a stream of `rx_type` with `buffer_attr` on `device`; logs and returns
// the refusal of a stream that cannot be laid out. Writes nothing back.
kvox_status_t rx_stream_geometry(kvox_in_stream_type_t rx_type,
                                 const kvox_in_buffer_attr& buffer_attr, Device& device,
                                 bool placement, rx_geometry& out);

// Sizes a receive stream's buffer before any memory exists: the payload and header bytes the
// stream needs and the stride of each block (written into `buffer_attr`). `hdr_size_out` may be
// null: the header then travels in the payload stride. The platform entry of
// kvox_in_query_buffer_size.
kvox_status_t calc_rx_buffer_size(kvox_in_stream_type_t rx_type, sockaddr_in& local_nic_addr,
                                  kvox_in_buffer_attr& buffer_attr, size_t* payload_size_out,
                                  size_t* hdr_size_out, bool placement);

} // namespace kestavox
