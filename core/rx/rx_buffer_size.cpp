/*
 * Works out, before any memory exists, how a receive stream's packets spread over strides, work
 * requests and the payload and header blocks. rx_buffer_geometry sizes the queue from the element
 * count alone. rx_stream_geometry adds the per-packet layout from the stream type, the blocks and
 * the device, and refuses what the adapter or the 16-bit stride fields cannot hold.
 * calc_rx_buffer_size finds the device by local address, runs both, and writes sizes and strides
 * back to the caller.
 */
#include "core/rx/rx_buffer_size.h"

#include <algorithm>

#include "core/device/device.h"
#include "core/device/device_collection.h"
#include "utils/logger/kesta_logger.h"
#include "utils/os_helpers.h"

namespace kestavox {

namespace {

constexpr uint32_t k_min_strides = 1024;
constexpr uint32_t k_max_strides = 65536;
constexpr uint32_t k_small_buffer_wqes = 4;
constexpr uint32_t k_max_wqes = 20;
constexpr uint32_t k_min_stride_size = 64;
constexpr uint32_t k_max_stride_size = 8192;
constexpr uint32_t k_max_stride_field = 0xFFFF;
constexpr int k_min_network_header = 42; // Ethernet, IPv4 and UDP

} // namespace

rx_geometry rx_buffer_geometry(uint32_t num_of_elems, bool placement) {
    rx_geometry g{};
    g.placement = placement;
    if (placement) {
        // One WQE covers the whole buffer, rounded up to a power of two: 1000 elements give 1024
        // strides.
        g.strides = next_pow2(num_of_elems);
        g.wqes = 1;
    } else if ((num_of_elems >> 16) <= k_small_buffer_wqes) {
        g.strides = std::clamp(next_pow2(num_of_elems) / 4, k_min_strides, k_max_strides);
        g.wqes = k_small_buffer_wqes;
    } else {
        // Larger requests take full 65536-stride WQEs, one per whole 65536 elements and at most
        // 20: 1000000 elements give 15 WQEs, 983040 strides.
        g.strides = k_max_strides;
        g.wqes = std::min(num_of_elems >> 16, k_max_wqes);
    }
    g.elements = uint64_t{g.strides} * g.wqes;
    return g;
}

kvox_status_t rx_stream_geometry(kvox_in_stream_type_t rx_type,
                                 const kvox_in_buffer_attr& buffer_attr, Device& device,
                                 bool placement, rx_geometry& out) {
    if (!buffer_attr.data)
        return KVOX_ERR_BAD_PARAM_3;
    const kvox_in_memblock& data = *buffer_attr.data;
    const kvox_in_memblock* hdr = buffer_attr.hdr;
    if (hdr && hdr->min_size != hdr->max_size) {
        KLOG_DEBUG("Kestavox currently doesn's support different header sizes");
        return KVOX_ERR_BAD_PARAM_3;
    }
    const uint32_t hdr_block = hdr ? hdr->max_size : 0;
    const bool payload_only = rx_type == KVOX_APP_PROTOCOL_PAYLOAD;
    const bool raw = rx_type == KVOX_RAW_PACKET;
    const bool klm = device.is_klm_supported();
    // A separate header block is laid out only through the pattern key, and g.pattern is never set
    // without KLM support.
    if (hdr_block != 0 && !payload_only && !klm) {
        KLOG_WARN("Currently you cannot use different addresses for user header and payload");
        return KVOX_ERR_NOT_SUPPORTED;
    }

    rx_geometry g = rx_buffer_geometry(buffer_attr.num_of_elems, placement);
    uint32_t net_len = 0;
    if (!placement) {
        const int len = device.get_network_len();
        if (len < k_min_network_header) {
            KLOG_DEBUG("failed detecting network header length");
            return KVOX_ERR_BAD_PARAM_2;
        }
        net_len = static_cast<uint32_t>(len);
    }
    g.net_len = static_cast<uint16_t>(net_len);
    // A raw stream's header block holds each packet's network headers before its own header.
    uint32_t hdr_stride = payload_only ? 0 : hdr_block;
    if (raw && hdr_stride != 0) {
        if (hdr_stride + net_len > k_max_stride_field) {
            KLOG_WARN("header size {} + network header size {} is larger than storage data type",
                      hdr_stride, net_len);
            return KVOX_ERR_RESOURCE_LIMIT;
        }
        hdr_stride += net_len;
    }

    // Computed at full width: every part must fit the 16-bit stride fields.
    uint32_t queue_stride = 0;
    if (!placement) {
        // The whole packet shares one stride, rounded up to a power of two within 64..8192: 42 +
        // 20 + 1200 = 1262 bytes gives a 2048-byte stride.
        queue_stride = std::clamp(next_pow2(hdr_block + net_len + data.max_size), k_min_stride_size,
                                  k_max_stride_size);
    } else if (payload_only) {
        // The adapter skips the header by a scatter offset; without capabilities the limit is 0,
        // so any header block is refused.
        const qfab::adapter_hca_capabilities* caps = device.get_hca_caps();
        const uint16_t max_offset = caps ? caps->dpp_max_scatter_offset : 0;
        if (hdr_block > max_offset) {
            KLOG_ERROR("Header size exceeds max DPP scatter offset supported, {}>{}", hdr_block,
                       max_offset);
            return KVOX_ERR_NOT_SUPPORTED;
        }
        g.scatter_offset = static_cast<uint16_t>(hdr_block);
        queue_stride = data.max_size;
    } else {
        queue_stride = hdr_block + data.max_size;
    }
    // Payload-only streams never get a pattern: the first case needs the application-protocol
    // packet type, the second a non-payload stream.
    g.pattern = klm && ((rx_type == KVOX_APP_PROTOCOL_PACKET && !placement) ||
                        (hdr_block != 0 && !payload_only));
    uint32_t parts = queue_stride;
    if (g.pattern) {
        // Either way parts is net_len + header block + payload: raw streams keep the network
        // headers in hdr_stride and drop none.
        g.dropped_net = raw ? 0 : static_cast<uint16_t>(net_len);
        parts = g.dropped_net + hdr_stride + data.max_size;
    }
    // Checked before the 16-bit casts below, so no stride is truncated.
    if (std::max(parts, queue_stride) > k_max_stride_field) {
        KLOG_WARN("stride size {} is larger than storage data type", std::max(parts, queue_stride));
        return KVOX_ERR_RESOURCE_LIMIT;
    }
    // The pattern repeats every queue stride: parts larger than it would overlap the next
    // packet's.
    if (parts > queue_stride) {
        // With non-placement strides this happens only past the 8192-byte clamp, for example 9000
        // bytes of parts against an 8192-byte stride.
        KLOG_ERROR("packet parts of {} bytes exceed the largest stride of {} bytes", parts,
                   queue_stride);
        return KVOX_ERR_BAD_PARAM_3;
    }
    g.queue_stride = static_cast<uint16_t>(queue_stride);
    g.hdr_stride = g.pattern ? static_cast<uint16_t>(hdr_stride) : 0;
    g.payload_stride = g.pattern ? data.max_size : g.queue_stride;
    g.packet_limit = parts;
    out = g;
    return KVOX_OK;
}

kvox_status_t calc_rx_buffer_size(kvox_in_stream_type_t rx_type, sockaddr_in& local_nic_addr,
                                  kvox_in_buffer_attr& buffer_attr, size_t* payload_size_out,
                                  size_t* hdr_size_out, bool placement) {
    if (!payload_size_out)
        return KVOX_ERR_BAD_PARAM_4;
    const std::string ip = kestavox_inet_ntoa(local_nic_addr.sin_addr);
    const std::shared_ptr<Device> device =
        g_p_device_collection ? g_p_device_collection->get_device(ip) : nullptr;
    if (!device)
        return KVOX_ERR_BAD_PARAM_2;
    // The queue's strides are sized from these blocks: without a payload block there is
    // nothing to size.
    if (!buffer_attr.data)
        return KVOX_ERR_BAD_PARAM_3;
    kvox_in_memblock& data = *buffer_attr.data;
    kvox_in_memblock* hdr = buffer_attr.hdr;
    KLOG_DEBUG("requested-> {} elements, payload_sz min/max {}/{}, hdr_sz min/max {}/{}",
               buffer_attr.num_of_elems, data.min_size, data.max_size, hdr ? hdr->min_size : 0,
               hdr ? hdr->max_size : 0);
    rx_geometry g;
    if (const kvox_status_t rc = rx_stream_geometry(rx_type, buffer_attr, *device, placement, g);
        rc != KVOX_OK) {
        // Only the refusal of differing header sizes clears the payload size; other failures leave
        // it as it was.
        if (rc == KVOX_ERR_BAD_PARAM_3 && hdr && hdr->min_size != hdr->max_size)
            *payload_size_out = 0;
        return rc;
    }

    // Asked without a header size, the application gets one block: the header travels in the
    // payload stride.
    uint32_t d = g.payload_stride;
    uint64_t header = g.hdr_bytes();
    // Example: a raw pattern stream with a 20-byte header and 42 bytes of network headers has
    // hdr_stride 62; with a 1200-byte payload stride and no header output, d becomes 1262 and
    // header 0.
    if (!hdr_size_out) {
        d += g.hdr_stride;
        header = 0;
        if (d > k_max_stride_field) {
            KLOG_WARN("stride size {} is larger than storage data type", d);
            return KVOX_ERR_RESOURCE_LIMIT;
        }
    }
    // Widened to 64 bits: a 65535-byte stride times 20 * 65536 elements passes 2^32.
    const uint64_t payload = uint64_t{d} * g.elements;
    if (g.pattern)
        KLOG_DEBUG("calculated-> stride size: {}, data buffer size: {} bytes, header buffer size: "
                   "{} bytes",
                   d, payload, header);
    else
        KLOG_DEBUG("calculated-> stride size: {} packet buffer size of {} bytes", d, payload);

    *payload_size_out = payload;
    if (hdr_size_out)
        *hdr_size_out = header;
    data.stride_size = static_cast<uint16_t>(d);
    // Set whenever a header block exists, also when the header travels in the payload stride;
    // without a pattern it is 0.
    if (hdr && hdr->max_size != 0)
        hdr->stride_size = g.hdr_stride;

    if (placement)
        KLOG_DEBUG("configured-> {} elements, strides num: {}, data stride size: {}, hdr stride "
                   "size: {}, *payload_size_out = {} *hdr_size_out = {}",
                   g.elements, g.strides, d, g.hdr_stride, payload, header);
    else
        KLOG_DEBUG("configured-> {} elements, tot_wqes: {}, strides num: {}, data stride size {}, "
                   "hdr stride size: {} [net_len = {}], *payload_size_out = {} *hdr_size_out = {}",
                   g.elements, g.wqes, g.strides, d, g.hdr_stride, g.net_len, payload, header);
    return KVOX_OK;
}

} // namespace kestavox
