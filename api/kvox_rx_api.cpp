// Entry points of receive streams: creation and buffer sizing, flows, chunks, destruction.

#include <kestavox.h>

#include "api/api_frame.h"
#include "api/kvox_verifier.h"
#include "core/session_collection.h"

using namespace kestavox;

namespace {

// The flag that turns on eCPRI symbol/PRB placement. It is also the one flag a
// KVOX_APP_PROTOCOL_PAYLOAD stream needs.
constexpr uint64_t k_ecpri_placement =
    KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER;
// The mask of all three placement orders; at most one of them may be set.
constexpr uint64_t k_placement_bits = KVOX_IN_BUFFER_ATTER_STREAM_RTP_SEQN_PLACEMENT_ORDER |
                                      KVOX_IN_BUFFER_ATTER_STREAM_RTP_EXT_SEQN_PLACEMENT_ORDER |
                                      k_ecpri_placement;

// Clearing the lowest set bit leaves something only if two or more bits were set. For example,
// 0b110 & 0b101 = 0b100 gives true, 0b100 & 0b011 = 0 gives false, and 0 gives 0 & all-ones = 0,
// which is false.
bool several_placement_bits(uint64_t flags) {
    const uint64_t bits = flags & k_placement_bits;
    return (bits & (bits - 1)) != 0;
}

// The buffer checks of stream creation (`query` false) and of the buffer-size query, in order;
// each refusal names the argument, its value and what it needs. `type` is the raw stream type.
kvox_status_t check_buffer(log_site site, uint32_t type, const sockaddr_in* local,
                           const kvox_in_buffer_attr* attr, const size_t* hdr_size, bool query) {
    // The order of checks differs by type. For payload streams the eCPRI flag is checked before
    // local_nic_addr, so a missing flag is reported first. For other types the address is checked
    // before the record.
    const bool payload = type == KVOX_APP_PROTOCOL_PAYLOAD;
    if (payload) {
        if (!attr)
            return api::refuse_null(site, KVOX_ERR_BAD_PARAM_3, "buffer_attr");
        if (!(attr->attr_flags & k_ecpri_placement))
            return api::refuse(
                site, KVOX_ERR_BAD_PARAM_1,
                "rx_type {} (KVOX_APP_PROTOCOL_PAYLOAD) is for eCPRI placement and needs "
                "KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER in "
                "buffer_attr->attr_flags, which are {:#x}",
                type, attr->attr_flags);
        if (!local)
            return api::refuse_null(site, KVOX_ERR_BAD_PARAM_2, "local_nic_addr");
    } else if (type > KVOX_APP_PROTOCOL_PAYLOAD) {
        return api::refuse(site, KVOX_ERR_BAD_PARAM_1, "rx_type {} is not a stream type", type);
    } else {
        if (!local)
            return api::refuse_null(site, KVOX_ERR_BAD_PARAM_2, "local_nic_addr");
        if (!attr)
            return api::refuse_null(site, KVOX_ERR_BAD_PARAM_3, "buffer_attr");
    }
    // Both branches above have refused a null attr by now, so attr can be read from here on.
    if (!attr->data)
        return api::refuse_null(site, KVOX_ERR_BAD_PARAM_3, "buffer_attr->data");
    if (several_placement_bits(attr->attr_flags))
        return api::refuse(site, KVOX_ERR_BAD_PARAM_3,
                           "buffer_attr->attr_flags {:#x} asks for more than one placement "
                           "order; only one of KVOX_IN_BUFFER_ATTER_STREAM_<*>_PLACEMENT_ORDER "
                           "options can be used",
                           attr->attr_flags);
    const bool ecpri = (attr->attr_flags & k_ecpri_placement) != 0;
    // A buffer-size query for raw packets takes no placement order.
    const auto refuse_raw_placement = [&] {
        return api::refuse(site, KVOX_ERR_BAD_PARAM_1,
                           "rx_type KVOX_RAW_PACKET does not take "
                           "KVOX_IN_BUFFER_ATTER_<*>_PLACEMENT_ORDER buffer_attr->attr_flags "
                           "({:#x})",
                           attr->attr_flags);
    };
    // A header block means header/data split. Zero in either size is refused before the eCPRI
    // rules are applied.
    if (const kvox_in_memblock* hdr = attr->hdr) {
        if (hdr->min_size == 0 || hdr->max_size == 0)
            return api::refuse(site, KVOX_ERR_BAD_PARAM_3,
                               "buffer_attr->hdr: header/data split with min_size {} and "
                               "max_size {}; neither may be 0",
                               hdr->min_size, hdr->max_size);
        if (ecpri) {
            if (hdr->ptr)
                return api::refuse(
                    site, KVOX_ERR_BAD_PARAM_3,
                    "buffer_attr->hdr->ptr {} must be NULL with "
                    "KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER",
                    hdr->ptr);
            if (hdr->min_size != hdr->max_size)
                return api::refuse(
                    site, KVOX_ERR_BAD_PARAM_3,
                    "buffer_attr->hdr->min_size {} must equal "
                    "buffer_attr->hdr->max_size {} with "
                    "KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER",
                    hdr->min_size, hdr->max_size);
            // A query under eCPRI placement ends here. It refuses raw-packet streams and a
            // non-null header_size, and skips the pointer-pairing and final raw checks below.
            if (query) {
                if (type == KVOX_RAW_PACKET)
                    return refuse_raw_placement();
                if (hdr_size)
                    return api::refuse(site, KVOX_ERR_BAD_PARAM_5,
                                       "header_size must be NULL with "
                                       "KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_"
                                       "PLACEMENT_ORDER");
                return KVOX_OK;
            }
        }
        // Only on stream creation of non-payload types must the two buffers be both given or both
        // left to the library. For example, a data pointer with a null header pointer is refused.
        if (!query && !payload && (attr->data->ptr == nullptr) != (hdr->ptr == nullptr))
            return api::refuse(site, KVOX_ERR_BAD_PARAM_3,
                               "header/data split: buffer_attr->data->ptr {} and "
                               "buffer_attr->hdr->ptr {} must be both given or both NULL",
                               attr->data->ptr, hdr->ptr);
    } else if (ecpri) {
        // eCPRI placement without a header block is refused, because the header size comes from
        // that block.
        return api::refuse(site, KVOX_ERR_BAD_PARAM_3,
                           "buffer_attr->hdr is NULL; "
                           "KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER needs "
                           "the header block's size");
    }
    // Covers raw-packet queries that carry a non-eCPRI placement bit. The eCPRI case was already
    // refused at the early return above.
    if (query && !ecpri && type == KVOX_RAW_PACKET && (attr->attr_flags & k_placement_bits))
        return refuse_raw_placement();
    return KVOX_OK;
}

// Flow ids travel with every packet in 24 bits: a wider one would come back cut.
constexpr uint32_t k_max_flow_id = 0xFFFFFF;

// Default rules for receive entry points that take a stream id.
constexpr api::rules k_rx_rules{};

} // namespace

extern "C" {

// The enums are read as raw integers so that out-of-range values from C callers can be compared
// against the highest valid constant. The verifier lambda runs first, then the body below.
kvox_status_t kvox_in_create_stream(kvox_in_stream_type_t rx_type, sockaddr_in* local_nic_addr,
                                    kvox_in_buffer_attr* buffer_attr,
                                    kvox_in_timestamp_format_t timestamp_format,
                                    kvox_in_flags_t flags, int* stream_id) {
    const log_site site = KLOG_HERE;
    const uint32_t type = api::raw_enum(rx_type);
    const uint32_t format = api::raw_enum(timestamp_format);
    const uint32_t in_flags = api::raw_enum(flags);
    return api::call(
        site, {.catches = api::entry_kind::create},
        [&] {
            return verifier::kvox_in_create_stream_verify(type, local_nic_addr, buffer_attr, format,
                                                          in_flags, stream_id);
        },
        [&] {
            // check_buffer has already refused a null local_nic_addr or buffer_attr. That is why
            // the add_session call below can dereference both.
            if (const kvox_status_t rc =
                    check_buffer(API_HERE, type, local_nic_addr, buffer_attr, nullptr, false);
                rc != KVOX_OK)
                return rc;
            // Numbers above KVOX_IN_TIMESTAMP_FORMAT_RTC name no format and are refused.
            if (format > KVOX_IN_TIMESTAMP_FORMAT_RTC)
                return api::refuse(API_HERE, KVOX_ERR_BAD_PARAM_4, "timestamp_format {} is invalid",
                                   format);
            // This is a numeric comparison: any flags value larger than KVOX_IN_FLAG_PACKET_INFO
            // is refused as a whole.
            if (in_flags > KVOX_IN_FLAG_PACKET_INFO)
                return api::refuse(API_HERE, KVOX_ERR_BAD_PARAM_5, "flags {} are invalid",
                                   in_flags);
            if (!stream_id)
                return api::refuse_null(API_HERE, KVOX_ERR_BAD_PARAM_6, "stream_id");
            // On success, add_session writes the new id through stream_id, which was checked just
            // above.
            return g_p_rx_session_collection.load()->add_session(
                static_cast<kvox_in_stream_type_t>(type), *local_nic_addr, *buffer_attr,
                static_cast<kvox_in_timestamp_format_t>(format),
                static_cast<kvox_in_flags_t>(in_flags), *stream_id);
        });
}

// Unlike creation, this sets no catches rule. It only supplies its own not-initialised message.
kvox_status_t kvox_in_query_buffer_size(kvox_in_stream_type_t rx_type, sockaddr_in* local_nic_addr,
                                        kvox_in_buffer_attr* buffer_attr, size_t* payload_size,
                                        size_t* header_size) {
    const log_site site = KLOG_HERE;
    const uint32_t type = api::raw_enum(rx_type);
    return api::call(
        site, {.not_ready = "Kestavox is not initialized"},
        [&] {
            return verifier::kvox_in_query_buffer_size_verify(type, local_nic_addr, buffer_attr,
                                                              payload_size, header_size);
        },
        [&] {
            // Passing query = true turns on the query-only rules in check_buffer, including that
            // header_size must be null under eCPRI.
            if (const kvox_status_t rc =
                    check_buffer(API_HERE, type, local_nic_addr, buffer_attr, header_size, true);
                rc != KVOX_OK)
                return rc;
            // Any one placement bit selects placement sizing in calc_buffer_size; check_buffer has
            // already ensured there is at most one.
            const bool placement = (buffer_attr->attr_flags & k_placement_bits) != 0;
            return SessionRX::calc_buffer_size(static_cast<kvox_in_stream_type_t>(type),
                                               *local_nic_addr, *buffer_attr, payload_size,
                                               header_size, placement);
        });
}

kvox_status_t kvox_in_attach_flow(int stream_id, kvox_in_flow_attr* flow_attr) {
    const log_site site = KLOG_HERE;
    return api::on_stream<SessionRX>(
        site, k_rx_rules, stream_id,
        [&] { return verifier::kvox_in_attach_flow_verify(stream_id, flow_attr); },
        [&](SessionRX& session) {
            if (!flow_attr)
                return api::refuse_null(API_HERE, KVOX_ERR_BAD_PARAM_2, "flow_attr");
            // Zero is the same in either byte order, so the port is compared without conversion.
            if (flow_attr->local_addr.sin_port == 0)
                return api::refuse(API_HERE, KVOX_ERR_BAD_PARAM_2,
                                   "flow_attr->local_addr: invalid local port 0");
            // For example, 0x1000000 needs 25 bits and is refused; 0xFFFFFF passes.
            if (flow_attr->flow_id > k_max_flow_id)
                return api::refuse(API_HERE, KVOX_ERR_BAD_PARAM_2,
                                   "flow_attr->flow_id {:#x} is wider than the 24 bits a packet "
                                   "carries",
                                   flow_attr->flow_id);
            return session.attach_flow(*flow_attr);
        });
}

kvox_status_t kvox_in_detach_flow(int stream_id, kvox_in_flow_attr* flow_attr) {
    const log_site site = KLOG_HERE;
    return api::on_stream<SessionRX>(
        site, k_rx_rules, stream_id,
        [&] { return verifier::kvox_in_detach_flow_verify(stream_id, flow_attr); },
        [&](SessionRX& session) {
            if (!flow_attr)
                return api::refuse_null(API_HERE, KVOX_ERR_BAD_PARAM_2, "flow_attr");
            return session.detach_flow(*flow_attr);
        });
}

// The extended attach has no verifier step. Its only argument check is the null test in the body.
kvox_status_t kvox_in_attach_flow_ex(int stream_id, kvox_in_flow_attr_ex* flow_attr) {
    const log_site site = KLOG_HERE;
    return api::on_stream<SessionRX>(
        site, k_rx_rules, stream_id, api::nothing_to_check, [&](SessionRX& session) {
            if (!flow_attr)
                return api::refuse_null(API_HERE, KVOX_ERR_BAD_PARAM_2, "flow_attr");
            return session.attach_flow_ex(*flow_attr);
        });
}

kvox_status_t kvox_in_detach_flow_ex(int stream_id, kvox_in_flow_attr_ex* flow_attr) {
    const log_site site = KLOG_HERE;
    // Unlike the other receive calls, this one uses exit_test::after_state instead of the default
    // rules.
    return api::on_stream<SessionRX>(site, {.exit = api::exit_test::after_state}, stream_id,
                                     api::nothing_to_check, [&](SessionRX& session) {
                                         if (!flow_attr)
                                             return api::refuse_null(API_HERE, KVOX_ERR_BAD_PARAM_2,
                                                                     "flow_attr");
                                         return session.detach_flow_ex(*flow_attr);
                                     });
}

kvox_status_t kvox_in_get_next_chunk(int stream_id, size_t min_chunk_size_in_strides,
                                     size_t max_chunk_size_in_strides, int timeout, int flags,
                                     kvox_in_completion* rx_completion) {
    const log_site site = KLOG_HERE;
    return api::on_stream<SessionRX>(
        site, {.catches = api::entry_kind::rx_get_chunk}, stream_id, api::nothing_to_check,
        [&](SessionRX& session) {
            // The completion record is checked before the size range, so a null record is reported
            // even when the range is also wrong.
            if (!rx_completion) [[unlikely]]
                return api::refuse_null(API_HERE, KVOX_ERR_BAD_PARAM_6, "rx_completion");
            // Equal minimum and maximum pass; only a minimum above the maximum is refused.
            if (max_chunk_size_in_strides < min_chunk_size_in_strides) [[unlikely]]
                return api::refuse(API_HERE, KVOX_ERR_BAD_PARAM_2,
                                   "min_chunk_size_in_strides {} is bigger than "
                                   "max_chunk_size_in_strides {}",
                                   min_chunk_size_in_strides, max_chunk_size_in_strides);
            return session.kvox_in_get_next_chunk(min_chunk_size_in_strides,
                                                  max_chunk_size_in_strides, timeout, flags,
                                                  *rx_completion);
        });
}

kvox_status_t kvox_in_destroy_stream(int stream_id) {
    const log_site site = KLOG_HERE;
    // The session lookup confirms that the id is a receive stream. Removal itself goes through the
    // registry by id.
    return api::on_stream<SessionRX>(
        site, {.exit = api::exit_test::never}, stream_id, api::nothing_to_check,
        [&](SessionRX&) { return g_p_rx_session_collection.load()->remove_session(stream_id); });
}

} // extern "C"
