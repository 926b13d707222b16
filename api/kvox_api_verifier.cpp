// The argument checks of each entry point, in the order the entry point's arguments come. They
// act only when verification was switched on by an earlier start-up.

#include <optional>

#include "api/kvox_verifier.h"
#include "core/kestavox_envs.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox::verifier {

namespace {

// kvox_init_verify compares the whole flags value with this OR of the two flags and refuses any
// value numerically above it.
constexpr uint64_t k_init_flags_max = KVOX_INIT_FLAG_HANDLE_SIGNALS | KVOX_INIT_FLAG_CPU_AFFINITY;

// Every public check below returns KVOX_OK at once while this switch is off.
bool verification_off() {
    return !g_is_api_verification_enabled;
}

kvox_status_t initialized_verify() {
    if (kvox_is_initialized())
        return KVOX_OK;
    KLOG_ERROR("Kestavox is not initialized");
    return KVOX_ERR_NOT_INITIALIZED;
}

// The start of the checks that need the library ready: with verification off they are done
// (0); otherwise a library that is not ready ends them (6), and a ready one lets them go on.
std::optional<kvox_status_t> ready_verify() {
    // Three outcomes: KVOX_OK (off, so stop and pass), a failure status (stop and refuse) and
    // nullopt (go on). Callers test the optional for presence, so a KVOX_OK held in it also ends
    // their checks.
    if (verification_off())
        return KVOX_OK;
    if (const kvox_status_t rc = initialized_verify(); rc != KVOX_OK)
        return rc;
    return std::nullopt;
}

// A pointer and the record behind it: `null_status` for a null pointer, `bad_status` for a
// record that breaks its rules.
template <typename T>
kvox_status_t record_verify(const T* value, uint32_t flags, std::string_view null_name,
                            std::string_view name, kvox_status_t bad_status) {
    // Both failures collapse to bad_status, so the codes of the two checks are not passed on. For
    // a null pointer the record check is never reached, because || stops at the first failure.
    if (verify_not_null(value, null_name) != KVOX_OK ||
        kvox_api_param_verifier<const T*>(value, flags, name) != KVOX_OK)
        return bad_status;
    return KVOX_OK;
}

// The rules the receive stream type sets on the buffer, shared by stream creation and the
// buffer-size query. Enum arguments come from C callers as any int, taken raw (api::raw_enum):
// compared unsigned, a negative value is out of range too.
kvox_status_t rx_type_buffer_attr_verify(uint32_t rx_type, const kvox_in_buffer_attr* buffer_attr) {
    // rx_type arrives unsigned, so a caller's -1 becomes a huge value and is refused here with
    // BAD_PARAM_1, like every value above KVOX_APP_PROTOCOL_PAYLOAD.
    if (rx_type > KVOX_APP_PROTOCOL_PAYLOAD) {
        KLOG_CRITICAL("Param rx_type {} is not supported", static_cast<int>(rx_type));
        return KVOX_ERR_BAD_PARAM_1;
    }
    // buffer_attr is the third argument of both callers, hence BAD_PARAM_3.
    if (record_verify(buffer_attr, VERIFY_API_NONE, "(void *)buffer_attr", "buffer_attr",
                      KVOX_ERR_BAD_PARAM_3) != KVOX_OK)
        return KVOX_ERR_BAD_PARAM_3;
    if (rx_type != KVOX_APP_PROTOCOL_PAYLOAD) {
        const kvox_in_memblock* hdr = buffer_attr->hdr;
        // hdr is optional. Only when it is given are both pointers compared, and then
        // buffer_attr->data is read, so data must point at a memblock. Example: data->ptr set and
        // hdr->ptr null gives BAD_PARAM_3.
        if (hdr && (buffer_attr->data->ptr == nullptr) != (hdr->ptr == nullptr)) {
            KLOG_WARN("header/data split: buffer_attr->data->ptr {} and buffer_attr->hdr->ptr {} "
                      "must be both given or both NULL",
                      buffer_attr->data->ptr, hdr->ptr);
            return KVOX_ERR_BAD_PARAM_3;
        }
        // Raw packets refuse any placement-order bit in attr_flags.
        if (rx_type == KVOX_RAW_PACKET && (buffer_attr->attr_flags & k_placement_order_bits)) {
            KLOG_CRITICAL(
                "KVOX_RAW_PACKET is not supported with "
                "KVOX_IN_BUFFER_ATTER_STREAM_<*>_PLACEMENT_ORDER buffer_attr->attr_flags");
            return KVOX_ERR_BAD_PARAM_3;
        }
    } else if (!(buffer_attr->attr_flags & k_ecpri_placement)) {
        // The payload type works the other way round: it needs the eCPRI placement bit, and a
        // missing bit is blamed on rx_type (BAD_PARAM_1), not on the buffer.
        KLOG_ERROR("rx_type {} (KVOX_APP_PROTOCOL_PAYLOAD) is for eCPRI placement and needs "
                   "KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER in "
                   "buffer_attr->attr_flags, which are {:#x}",
                   static_cast<int>(rx_type), buffer_attr->attr_flags);
        return KVOX_ERR_BAD_PARAM_1;
    }
    return KVOX_OK;
}

// The arguments that stream creation and the buffer-size query share, in their order.
kvox_status_t rx_stream_verify(uint32_t rx_type, const sockaddr_in* local_nic_addr,
                               const kvox_in_buffer_attr* buffer_attr) {
    // Readiness is tested without the off check, because both callers have already returned while
    // verification is off. The buffer is checked before local_nic_addr, so a bad rx_type with a
    // null address answers BAD_PARAM_1, not BAD_PARAM_2.
    if (const kvox_status_t rc = initialized_verify(); rc != KVOX_OK)
        return rc;
    if (const kvox_status_t rc = rx_type_buffer_attr_verify(rx_type, buffer_attr); rc != KVOX_OK)
        return rc;
    // The address must pass the IP and port checks; any failure becomes BAD_PARAM_2.
    return record_verify(local_nic_addr, VERIFY_API_IP | VERIFY_API_PORT, "(void *)local_nic_addr",
                         "local_nic_addr", KVOX_ERR_BAD_PARAM_2);
}

kvox_status_t flow_verify(const kvox_in_flow_attr* flow_attr) {
    // A present optional ends the checks even when it holds KVOX_OK.
    if (const std::optional<kvox_status_t> done = ready_verify())
        return *done;
    // flow_attr is the second argument of both flow calls, hence BAD_PARAM_2.
    return record_verify(flow_attr, VERIFY_API_NONE, "(void *)flow_attr", "flow_attr",
                         KVOX_ERR_BAD_PARAM_2);
}

} // namespace

kvox_status_t kvox_init_verify(const kvox_init_config* init_config) {
    if (verification_off())
        return KVOX_OK;
    // A null init_config returns verify_not_null's own status, not a fixed argument status.
    if (const kvox_status_t rc = verify_not_null(init_config, "(void *)init_config"); rc != KVOX_OK)
        return rc;
    if (init_config->flags > k_init_flags_max) {
        verify_report("Param kvox_init_config_flags is invalid, value 0x{:x} Allowed range is "
                      "[{},{}]",
                      init_config->flags, k_init_flags_max,
                      static_cast<int>(KVOX_INIT_FLAG_HANDLE_SIGNALS));
        return KVOX_ERR_BAD_PARAM_1;
    }
    return KVOX_OK;
}

kvox_status_t kvox_set_clock_verify(const kvox_clock_t* clock) {
    if (verification_off())
        return KVOX_OK;
    // Both failures give BAD_PARAM_1; for a null clock, clock_type is never read, because || stops
    // at the first failure.
    if (verify_not_null(clock, "(void *)clock") != KVOX_OK ||
        verify_clock_type(clock->clock_type, "clock->clock_type") != KVOX_OK)
        return KVOX_ERR_BAD_PARAM_1;
    return KVOX_OK;
}

kvox_status_t kvox_out_create_stream_verify(const char* sdp_chr,
                                            const kvox_buffer_attr* buffer_attr,
                                            const kvox_qos_attr* qos, uint32_t, uint32_t,
                                            const int* stream_id) {
    // Creation needs a ready library, so readiness comes first. sdp_chr, buffer_attr, qos and
    // stream_id then map to arguments 1, 2, 3 and 6; the two integer arguments are not checked.
    if (const std::optional<kvox_status_t> done = ready_verify())
        return *done;
    if (verify_not_null(sdp_chr, "(void *)sdp_chr") != KVOX_OK)
        return KVOX_ERR_BAD_PARAM_1;
    if (const kvox_status_t rc = record_verify(buffer_attr, VERIFY_API_NONE, "(void *)buffer_attr",
                                               "buffer_attr", KVOX_ERR_BAD_PARAM_2);
        rc != KVOX_OK)
        return rc;
    if (const kvox_status_t rc =
            record_verify(qos, VERIFY_API_NONE, "(void *)qos", "qos", KVOX_ERR_BAD_PARAM_3);
        rc != KVOX_OK)
        return rc;
    if (verify_not_null(stream_id, "(void *)stream_id") != KVOX_OK)
        return KVOX_ERR_BAD_PARAM_6;
    return KVOX_OK;
}

kvox_status_t kvox_out_create_stream_ex_verify(const kvox_out_stream_params* params,
                                               const int* stream_id) {
    if (verification_off())
        return KVOX_OK;
    // params and stream_id are refused at this call's own positions, 1 and 2. The fields then go
    // through the plain creation checks and keep that call's numbering: a null params->qos gives
    // BAD_PARAM_3. Readiness is tested there, after params is known to be non-null.
    if (verify_not_null(params, "(void *)params") != KVOX_OK)
        return KVOX_ERR_BAD_PARAM_1;
    if (verify_not_null(stream_id, "(void *)stream_id") != KVOX_OK)
        return KVOX_ERR_BAD_PARAM_2;
    return kvox_out_create_stream_verify(params->sdp_chr, params->buffer_attr, params->qos,
                                         params->packets_per_frame, params->media_block_index,
                                         stream_id);
}

kvox_status_t kvox_in_create_stream_verify(uint32_t rx_type, const sockaddr_in* local_nic_addr,
                                           const kvox_in_buffer_attr* buffer_attr,
                                           uint32_t timestamp_format, uint32_t flags,
                                           const int* stream_id) {
    if (verification_off())
        return KVOX_OK;
    if (const kvox_status_t rc = rx_stream_verify(rx_type, local_nic_addr, buffer_attr);
        rc != KVOX_OK)
        return rc;
    // timestamp_format above RTC gives argument 4; flags above KVOX_IN_FLAG_PACKET_INFO gives
    // argument 5.
    if (timestamp_format > KVOX_IN_TIMESTAMP_FORMAT_RTC) {
        KLOG_CRITICAL("Param timestamp_format {} is not supported",
                      static_cast<int>(timestamp_format));
        return KVOX_ERR_BAD_PARAM_4;
    }
    // flags is compared by value, not tested as a bit mask.
    if (flags > KVOX_IN_FLAG_PACKET_INFO) {
        KLOG_CRITICAL("Param flags {} is not supported", static_cast<int>(flags));
        return KVOX_ERR_BAD_PARAM_5;
    }
    if (verify_not_null(stream_id, "(void *)stream_id") != KVOX_OK)
        return KVOX_ERR_BAD_PARAM_6;
    return KVOX_OK;
}

kvox_status_t kvox_in_query_buffer_size_verify(uint32_t rx_type, const sockaddr_in* local_nic_addr,
                                               const kvox_in_buffer_attr* buffer_attr,
                                               const size_t* payload_size, const size_t*) {
    if (verification_off())
        return KVOX_OK;
    if (const kvox_status_t rc = rx_stream_verify(rx_type, local_nic_addr, buffer_attr);
        rc != KVOX_OK)
        return rc;
    // payload_size is the fourth argument; the last size pointer is not checked.
    if (verify_not_null(payload_size, "(void *)payload_size") != KVOX_OK)
        return KVOX_ERR_BAD_PARAM_4;
    return KVOX_OK;
}

kvox_status_t kvox_in_attach_flow_verify(int, const kvox_in_flow_attr* flow_attr) {
    // The stream id is not checked here.
    return flow_verify(flow_attr);
}

kvox_status_t kvox_in_detach_flow_verify(int, const kvox_in_flow_attr* flow_attr) {
    return flow_verify(flow_attr);
}

kvox_status_t kvox_get_supported_devices_list_verify(kvox_device* const* supported_devices,
                                                     const size_t* num_devices) {
    if (const std::optional<kvox_status_t> done = ready_verify())
        return *done;
    // The list pointer and the count pointer are arguments 1 and 2.
    if (verify_not_null(supported_devices, "(void*)supported_devices") != KVOX_OK)
        return KVOX_ERR_BAD_PARAM_1;
    if (verify_not_null(num_devices, "(void*)num_devices") != KVOX_OK)
        return KVOX_ERR_BAD_PARAM_2;
    return KVOX_OK;
}

kvox_status_t kvox_free_supported_devices_list_verify(const kvox_device* supported_devices) {
    if (const std::optional<kvox_status_t> done = ready_verify())
        return *done;
    // Only the pointer's null test is made here; whether it is a list the library handed out is
    // tested by the entry point.
    if (verify_not_null(supported_devices, "(void*)supported_devices") != KVOX_OK)
        return KVOX_ERR_BAD_PARAM_1;
    return KVOX_OK;
}

} // namespace kestavox::verifier
