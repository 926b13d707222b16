// The argument rules of the C API's types: pointers, clock types, DSCP values and the records
// of the transmit and receive streams.

#include <bit>

#include <arpa/inet.h>

#include "api/kvox_verifier.h"
#include "utils/logger/kesta_logger.h"
#include "utils/os_helpers.h"

namespace kestavox::verifier {

namespace {

// DSCP values a media sender may mark: default forwarding, and AF41 for live video.
constexpr uint8_t k_dscp_default = 0;
constexpr uint8_t k_dscp_af41 = 34;

constexpr uint16_t k_lowest_user_port = 1024;
constexpr uint32_t k_max_flow_id = 0xfffff;

} // namespace

// The pointer check for any argument: the flags word is ignored, and a null pointer is logged
// under its given name and refused as KVOX_ERR_BAD_PARAM_1, whatever the argument's position in
// the call.
template <>
kvox_status_t kvox_api_param_verifier<const void*>(const void* value, uint32_t,
                                                   std::string_view name) {
    if (value)
        return KVOX_OK;
    verify_report("Param {} can't be NULL", name);
    return KVOX_ERR_BAD_PARAM_1;
}

// Accepts exactly the three named clock constants. Any other number is refused, and the log line
// prints all three accepted values next to the one received, so the caller can compare them.
kvox_status_t verify_clock_type(uint32_t value, std::string_view name) {
    switch (value) {
    case KESTAVOX_SYSTEM_CLOCK:
    case KESTAVOX_USER_CLOCK_HANDLER:
    case KESTAVOX_PTP_CLOCK:
        return KVOX_OK;
    }
    verify_report("Param {} should be of value KESTAVOX_SYSTEM_CLOCK[{}], "
                  "KESTAVOX_USER_CLOCK_HANDLER[{}] or KESTAVOX_PTP_CLOCK[{}]. Received {}",
                  name, static_cast<int>(KESTAVOX_SYSTEM_CLOCK),
                  static_cast<int>(KESTAVOX_USER_CLOCK_HANDLER),
                  static_cast<int>(KESTAVOX_PTP_CLOCK), value);
    return KVOX_ERR_BAD_PARAM_1;
}

// Casting the enum to uint32_t lets the switch catch numbers a C caller passed that match no
// enumerator.
template <>
kvox_status_t kvox_api_param_verifier<kvox_clock_types>(kvox_clock_types value, uint32_t,
                                                        std::string_view name) {
    return verify_clock_type(static_cast<uint32_t>(value), name);
}

template <>
kvox_status_t kvox_api_param_verifier<const kvox_qos_attr*>(const kvox_qos_attr* value, uint32_t,
                                                            std::string_view name) {
    // A null record is the caller's pointer check; refuse it here too rather than crash.
    if (const kvox_status_t rc = verify_not_null(value, name); rc != KVOX_OK)
        return rc;
    // Only the two listed marks pass; for example, a dscp of 46 is logged in hex as 0x2e and
    // refused.
    if (value->dscp == k_dscp_default || value->dscp == k_dscp_af41)
        return KVOX_OK;
    verify_report("Param {} dscp is invalid, value 0x{:x} Allowed values are [{} or {}]", name,
                  value->dscp, k_dscp_default, k_dscp_af41);
    return KVOX_ERR_BAD_PARAM_1;
}

template <>
kvox_status_t kvox_api_param_verifier<const kvox_buffer_attr*>(const kvox_buffer_attr* value,
                                                               uint32_t, std::string_view name) {
    // The record is checked before its block array. A null array is refused under the literal name
    // given here, not under the caller's name.
    if (const kvox_status_t rc = verify_not_null(value, name); rc != KVOX_OK)
        return rc;
    if (const kvox_status_t rc =
            verify_not_null(value->mem_block_array, "(void *)buffer_attr->mem_block_array");
        rc != KVOX_OK)
        return rc;
    // All three counts must be non-zero. The log prints each of them, so one line shows which
    // count was zero.
    if (value->mem_block_array_len == 0 || value->chunk_size_in_strides == 0 ||
        value->data_stride_size == 0) {
        KLOG_CRITICAL("Param {} chunk_size_in_stride {} payload_stride_size {} and "
                      "mem_block_array_len {} must be bigger than 0 ",
                      name, value->chunk_size_in_strides, value->data_stride_size,
                      value->mem_block_array_len);
        return KVOX_ERR_BAD_PARAM_1;
    }
    // Walks every declared block, index 0 to mem_block_array_len - 1, and refuses the first one
    // whose chunks_num is 0.
    for (uint64_t i = 0; i < value->mem_block_array_len; ++i) {
        if (value->mem_block_array[i].chunks_num == 0) {
            KLOG_CRITICAL("Param {} mem_block_array[{}].chunks_num=0 is invalid", name, i);
            return KVOX_ERR_BAD_PARAM_1;
        }
    }
    // Only block 0 is looked at. A zero header stride together with a header pointer in that block
    // is refused, since there would be no header room to write into.
    if (value->app_hdr_stride_size == 0 && value->mem_block_array[0].app_hdr_ptr) {
        KLOG_CRITICAL("Param {} app_hdr_stride_size is zero and "
                      "buffer_attr->mem_block_array->app_hdr_ptr isn't NULL",
                      name);
        return KVOX_ERR_BAD_PARAM_1;
    }
    return KVOX_OK;
}

template <>
kvox_status_t kvox_api_param_verifier<const sockaddr_in*>(const sockaddr_in* value, uint32_t flags,
                                                          std::string_view name) {
    if (const kvox_status_t rc = verify_not_null(value, name); rc != KVOX_OK)
        return rc;
    if ((flags & VERIFY_API_IP) && value->sin_addr.s_addr == INADDR_ANY) {
        KLOG_CRITICAL("Param {} sin_addr IP can't be {}", name,
                      kestavox_inet_ntoa(value->sin_addr));
        return KVOX_ERR_BAD_PARAM_1;
    }
    // The family is checked on every call, whatever the flags; only AF_INET passes.
    if (value->sin_family != AF_INET) {
        KLOG_CRITICAL("Param {} sin_family {} is not supported", name, value->sin_family);
        return KVOX_ERR_BAD_PARAM_1;
    }
    if (flags & VERIFY_API_PORT) {
        // sin_port is in network byte order, so it is converted before comparing. A port of 0 gets
        // its own message; for example, 80 passes the zero test but is refused as below 1024.
        const uint16_t port = ntohs(value->sin_port);
        if (port == 0) {
            KLOG_CRITICAL("Param {} port can't be {}", name, port);
            return KVOX_ERR_BAD_PARAM_1;
        }
        if (port < k_lowest_user_port) {
            KLOG_CRITICAL("Param {} sin_port {} is not supported", name, port);
            return KVOX_ERR_BAD_PARAM_1;
        }
    }
    return KVOX_OK;
}

template <>
kvox_status_t kvox_api_param_verifier<const kvox_in_buffer_attr*>(const kvox_in_buffer_attr* value,
                                                                  uint32_t, std::string_view name) {
    if (const kvox_status_t rc = verify_not_null(value, name); rc != KVOX_OK)
        return rc;
    const kvox_in_memblock* data = value->data;
    if (!data) {
        KLOG_CRITICAL("Param {} data can't be NULL", name);
        return KVOX_ERR_BAD_PARAM_1;
    }
    // At most one placement-order bit may be set. Zero bits passes; two bits give a popcount of 2
    // and are refused.
    if (std::popcount(value->attr_flags & k_placement_order_bits) > 1) {
        KLOG_CRITICAL("Param buffer_attr->attr_flags param isn't set correctly, only one of "
                      "KVOX_IN_BUFFER_ATTER_STREAM_<*>_PLACEMENT_ORDER options can be used");
        return KVOX_ERR_BAD_PARAM_1;
    }
    if (data->max_size < data->min_size) {
        KLOG_CRITICAL("Param {} data invalid max min sizes", name);
        return KVOX_ERR_BAD_PARAM_1;
    }
    // Without a header block, the record is complete unless eCPRI placement is asked for, which
    // needs the header size. That case returns KVOX_ERR_BAD_PARAM_3, not BAD_PARAM_1.
    const bool ecpri = (value->attr_flags & k_ecpri_placement) != 0;
    const kvox_in_memblock* hdr = value->hdr;
    if (!hdr) {
        if (!ecpri)
            return KVOX_OK;
        KLOG_ERROR("buffer_attr->hdr should be set with relevant input, when using "
                   "KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER flag.");
        return KVOX_ERR_BAD_PARAM_3;
    }
    // With a header block, both sizes must be non-zero and ordered before the eCPRI-only rules
    // below apply.
    if (hdr->min_size == 0 || hdr->max_size == 0) {
        KLOG_CRITICAL("Param {}, header/data split: min or max header size 0 is invalid", name);
        return KVOX_ERR_BAD_PARAM_1;
    }
    if (hdr->min_size > hdr->max_size) {
        KLOG_CRITICAL("Param {}, header/data split: min or max header size is invalid", name);
        return KVOX_ERR_BAD_PARAM_1;
    }
    // Under eCPRI placement the header block gives only a size: its pointer must be null and its
    // minimum must equal its maximum.
    if (ecpri && hdr->ptr) {
        KLOG_ERROR("buffer_attr->hdr->ptr must be set to NULL, when using "
                   "KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER flag.");
        return KVOX_ERR_BAD_PARAM_3;
    }
    if (ecpri && hdr->min_size != hdr->max_size) {
        KLOG_ERROR("buffer_attr->hdr->min_size should be equal to buffer_attr->hdr->max_size, "
                   "when using KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER "
                   "flag.");
        return KVOX_ERR_BAD_PARAM_3;
    }
    return KVOX_OK;
}

template <>
kvox_status_t kvox_api_param_verifier<const kvox_in_flow_attr*>(const kvox_in_flow_attr* value,
                                                                uint32_t, std::string_view name) {
    if (const kvox_status_t rc = verify_not_null(value, name); rc != KVOX_OK)
        return rc;
    // The local address must have a specific IP and a port of at least 1024. The remote address is
    // checked only for being non-null and AF_INET.
    if (const kvox_status_t rc = kvox_api_param_verifier<const sockaddr_in*>(
            &value->local_addr, VERIFY_API_IP | VERIFY_API_PORT, "&flow_attr->local_addr");
        rc != KVOX_OK)
        return rc;
    if (const kvox_status_t rc = kvox_api_param_verifier<const sockaddr_in*>(
            &value->remote_addr, VERIFY_API_NONE, "&flow_attr->remote_addr");
        rc != KVOX_OK)
        return rc;
    // For example, a flow_id of 0x100000 exceeds 0xfffff and is refused.
    if (value->flow_id > k_max_flow_id) {
        KLOG_CRITICAL("Param {} flow_id {} is invalid ", name, value->flow_id);
        return KVOX_ERR_BAD_PARAM_1;
    }
    return KVOX_OK;
}

} // namespace kestavox::verifier
