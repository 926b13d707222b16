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

} // namespace

rx_geometry rx_buffer_geometry(uint32_t num_of_elems, bool placement) {
    rx_geometry g{};
    if (placement) {
        g.strides = next_pow2(num_of_elems);
        g.wqes = 1;
    } else if ((num_of_elems >> 16) <= k_small_buffer_wqes) {
        g.strides = std::clamp(next_pow2(num_of_elems) / 4, k_min_strides, k_max_strides);
        g.wqes = k_small_buffer_wqes;
    } else {
        g.strides = k_max_strides;
        g.wqes = std::min(num_of_elems >> 16, k_max_wqes);
    }
    g.elements = uint64_t{g.strides} * g.wqes;
    return g;
}

kvox_status_t calc_buffer_size(kvox_in_stream_type_t rx_type, sockaddr_in& local_nic_addr,
                               kvox_in_buffer_attr& buffer_attr, size_t* payload_size_out,
                               size_t* hdr_size_out, uint16_t net_len, bool placement) {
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
    if (hdr && hdr->min_size != hdr->max_size) {
        KLOG_DEBUG("Kestavox currently doesn's support different header sizes");
        *payload_size_out = 0;
        return KVOX_ERR_BAD_PARAM_3;
    }
    const uint32_t hdr_block_size = hdr ? hdr->max_size : 0;
    uint32_t h = hdr_block_size;
    KLOG_DEBUG("requested-> {} elements, payload_sz min/max {}/{}, hdr_sz min/max {}/{}",
               buffer_attr.num_of_elems, data.min_size, data.max_size, hdr ? hdr->min_size : 0,
               hdr ? hdr->max_size : 0);

    const rx_geometry g = rx_buffer_geometry(buffer_attr.num_of_elems, placement);
    if (!placement && net_len == 0) {
        const int len = get_network_header_length(ip);
        if (len <= 41) {
            KLOG_DEBUG("failed detecting network header length");
            return KVOX_ERR_BAD_PARAM_2;
        }
        net_len = static_cast<uint16_t>(len);
    }
    if (rx_type == KVOX_RAW_PACKET) {
        if (h + net_len > k_max_stride_field) {
            KLOG_WARN("header size {} + network header size {} is larger than storage data type", h,
                      net_len);
            return KVOX_ERR_RESOURCE_LIMIT;
        }
        h += net_len;
    }

    const bool split = device->is_klm_supported() && rx_type != KVOX_APP_PROTOCOL_PAYLOAD &&
                       (hdr_block_size != 0 || rx_type == KVOX_APP_PROTOCOL_PACKET);
    const uint64_t strides = g.elements;
    uint32_t d = 0;
    uint64_t payload = 0;
    uint64_t header = 0;
    if (split) {
        d = hdr_size_out ? data.max_size : data.max_size + h;
        header = hdr_size_out ? uint64_t{h} * strides : 0;
    } else if (placement) {
        d = data.max_size + (rx_type == KVOX_APP_PROTOCOL_PAYLOAD ? 0 : h);
    } else {
        d = std::clamp(next_pow2(data.max_size + h), k_min_stride_size, k_max_stride_size);
    }
    // A stride is a 16-bit field: a packet part that does not fit cannot be received whole.
    if (d > k_max_stride_field) {
        KLOG_WARN("stride size {} is larger than storage data type", d);
        return KVOX_ERR_RESOURCE_LIMIT;
    }
    payload = uint64_t{d} * strides;
    if (split)
        KLOG_DEBUG("calculated-> stride size: {}, data buffer size: {} bytes, header buffer size: "
                   "{} bytes",
                   d, payload, header);
    else
        KLOG_DEBUG("calculated-> stride size: {} packet buffer size of {} bytes", d, payload);

    *payload_size_out = payload;
    if (hdr_size_out)
        *hdr_size_out = header;
    data.stride_size = static_cast<uint16_t>(d);
    if (hdr)
        hdr->stride_size = static_cast<uint16_t>(h);

    if (placement)
        KLOG_DEBUG("configured-> {} elements, strides num: {}, data stride size: {}, hdr stride "
                   "size: {}, *payload_size_out = {} *hdr_size_out = {}",
                   g.elements, g.strides, d, h, payload, header);
    else
        KLOG_DEBUG("configured-> {} elements, tot_wqes: {}, strides num: {}, data stride size {}, "
                   "hdr stride size: {} [net_len = {}], *payload_size_out = {} *hdr_size_out = {}",
                   g.elements, g.wqes, g.strides, d, h, net_len, payload, header);
    return KVOX_OK;
}

kvox_status_t calc_rx_buffer_size(kvox_in_stream_type_t rx_type, sockaddr_in& local_nic_addr,
                                  kvox_in_buffer_attr& buffer_attr, size_t* payload_size_out,
                                  size_t* hdr_size_out, bool placement) {
    return calc_buffer_size(rx_type, local_nic_addr, buffer_attr, payload_size_out, hdr_size_out, 0,
                            placement);
}

} // namespace kestavox
