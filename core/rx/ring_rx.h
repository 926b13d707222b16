#pragma once

#include <atomic>
#include <cstdint>

#include <kestavox.h>

#include "core/rx/rx_buffer_size.h"
#include "core/rx/rx_handler.h"

namespace kestavox {

// One receive stream's ring: its buffer (payload and header strides), the receive queue that
// fills them and, from the first attached flow on, the completion handler that polls it.
class RingRX {
public:
    RingRX(kvox_in_stream_type_t rx_type, uint64_t attr_flags,
           kvox_in_timestamp_format_t timestamp_format, kvox_in_flags_t in_flags)
        : m_attr_flags(attr_flags), m_rx_type(rx_type), m_timestamp_format(timestamp_format),
          m_in_flags(in_flags) {}
    virtual ~RingRX();
    RingRX(const RingRX&) = delete;
    RingRX& operator=(const RingRX&) = delete;

    virtual kvox_status_t attach_flow(const kvox_in_flow_attr& flow) = 0;
    virtual kvox_status_t attach_flow_ex(const kvox_in_flow_attr_ex& flow) = 0;
    virtual kvox_status_t detach_flow(const kvox_in_flow_attr& flow) = 0;
    virtual kvox_status_t detach_flow_ex(const kvox_in_flow_attr_ex& flow) = 0;
    virtual kvox_status_t get_event_channel(int* fd) = 0;
    virtual kvox_status_t request_notification(void* context) = 0;
    // One packet (an rx_poll_result), then the handler's first stride index of the current WQE
    // and strides consumed in it. Without a handler: nothing.
    virtual int get_next_pkt(uint16_t& byte_count, uint32_t& flow_tag, uint64_t& timestamp,
                             uint32_t& first_stride, uint32_t& consumed);
    virtual int get_next_pkt_dpp(bool clean, uint16_t& byte_count, uint32_t& flow_tag,
                                 uint64_t& timestamp, uint32_t& first, uint32_t& last,
                                 uint32_t& first_stride, uint32_t& consumed);
    virtual kvox_status_t get_status() const { return m_status; }

    // Application memory must start on a cache line (a page for placement order); null is
    // library memory and always fits.
    static bool validate_user_mem(uint64_t addr, bool placement);

    // The completion handler once the queues exist, else null. Published by the attach that
    // creates it, read by the polling thread.
    RxHandler* handler() const { return m_handler.load(std::memory_order_acquire); }
    uint8_t* payload_base() const { return m_payload_base; }
    uint8_t* hdr_base() const { return m_hdr_base; }
    // The buffer's geometry: queue, strides and layout (see rx_geometry).
    const rx_geometry& geometry() const { return m_geometry; }
    uint32_t strides() const { return m_geometry.strides; }
    uint16_t wqe_count() const { return static_cast<uint16_t>(m_geometry.wqes); }
    // Strides of the whole buffer.
    uint32_t buffer_strides() const { return static_cast<uint32_t>(m_geometry.elements); }
    uint16_t queue_stride() const { return m_geometry.queue_stride; }
    uint16_t payload_stride() const { return m_geometry.payload_stride; }
    uint16_t hdr_stride() const { return m_geometry.hdr_stride; }
    uint16_t net_len() const { return m_geometry.net_len; }
    bool is_placement() const { return m_geometry.placement; }
    uint64_t library_memory() const { return m_library_memory; }
    uint64_t attr_flags() const { return m_attr_flags; }

protected:
    std::atomic<RxHandler*> m_handler{nullptr}; // owned
    uint64_t m_attr_flags;
    uint64_t m_library_memory = 0;
    uint8_t* m_hdr_base = nullptr;
    uint8_t* m_payload_base = nullptr;
    rx_geometry m_geometry;
    kvox_in_stream_type_t m_rx_type;
    kvox_in_timestamp_format_t m_timestamp_format;
    kvox_in_flags_t m_in_flags;
    kvox_status_t m_status = KVOX_ERR_INTERNAL;
};

} // namespace kestavox
