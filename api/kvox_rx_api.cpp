// Entry points of receive streams: creation and buffer sizing, flows, chunks, destruction. All
// but the data path pass the shut-down gate: a call that looks a stream up in a registry that
// shut-down is deleting (an id that names no stream any more) must hold it off.

#include <kestavox.h>

#include "api/api_frame.h"
#include "api/kvox_verifier.h"
#include "core/session_collection.h"

using namespace kestavox;

namespace {

constexpr uint64_t k_ecpri_placement =
    KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER;
constexpr uint64_t k_placement_bits = KVOX_IN_BUFFER_ATTER_STREAM_RTP_SEQN_PLACEMENT_ORDER |
                                      KVOX_IN_BUFFER_ATTER_STREAM_RTP_EXT_SEQN_PLACEMENT_ORDER |
                                      k_ecpri_placement;

bool several_placement_bits(uint64_t flags) {
    const uint64_t bits = flags & k_placement_bits;
    return (bits & (bits - 1)) != 0;
}

// The buffer checks of stream creation (`query` false) and of the buffer-size query, in order.
// `type` is the raw stream type.
kvox_status_t check_buffer(uint32_t type, const sockaddr_in* local, const kvox_in_buffer_attr* attr,
                           const size_t* hdr_size, bool query) {
    const bool payload = type == KVOX_APP_PROTOCOL_PAYLOAD;
    if (payload) {
        if (!attr) {
            if (query)
                KLOG_ERROR("buffer_attr is null");
            else
                KLOG_DEBUG("buffer_attr is null");
            return KVOX_ERR_BAD_PARAM_3;
        }
        if (!(attr->attr_flags & k_ecpri_placement)) {
            KLOG_ERROR("Using rx_type {} with buffer_attr->attr_flags {} is invalid", type,
                       k_ecpri_placement);
            return KVOX_ERR_BAD_PARAM_1;
        }
        if (!local) {
            if (query)
                KLOG_ERROR("local_nic_addr is null");
            else
                KLOG_DEBUG("local_nic_addr is null");
            return KVOX_ERR_BAD_PARAM_2;
        }
    } else if (type > KVOX_APP_PROTOCOL_PAYLOAD) {
        KLOG_ERROR("rx_type {} is invalid", type);
        return KVOX_ERR_BAD_PARAM_1;
    } else {
        if (!local) {
            if (query)
                KLOG_ERROR("local_nic_addr is null");
            else
                KLOG_DEBUG("local_nic_addr is null");
            return KVOX_ERR_BAD_PARAM_2;
        }
        if (!attr) {
            if (query)
                KLOG_ERROR("buffer_attr is null");
            else
                KLOG_DEBUG("buffer_attr is null");
            return KVOX_ERR_BAD_PARAM_3;
        }
    }
    if (!attr->data) {
        if (query)
            KLOG_ERROR("buffer_attr.data is null");
        else
            KLOG_ERROR("data pointer is null");
        return KVOX_ERR_BAD_PARAM_3;
    }
    if (several_placement_bits(attr->attr_flags)) {
        KLOG_ERROR("buffer_attr->attr_flags param isn't set correctly, only one of "
                   "KVOX_IN_BUFFER_ATTER_STREAM_<*>_PLACEMENT_ORDER options can be used");
        return KVOX_ERR_BAD_PARAM_3;
    }
    const bool ecpri = (attr->attr_flags & k_ecpri_placement) != 0;
    if (const kvox_in_memblock* hdr = attr->hdr) {
        if (hdr->min_size == 0 || hdr->max_size == 0) {
            KLOG_ERROR("header/data split: min or max header sizes are zero");
            return KVOX_ERR_BAD_PARAM_3;
        }
        if (ecpri) {
            if (hdr->ptr) {
                KLOG_ERROR("buffer_attr->hdr->ptr must be set to NULL, when using "
                           "KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER flag.");
                return KVOX_ERR_BAD_PARAM_3;
            }
            if (hdr->min_size != hdr->max_size) {
                if (query)
                    KLOG_ERROR("buffer_attr->hdr->min_size must be equal to "
                               "buffer_attr->hdr->max_size, when using "
                               "KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER "
                               "flag.");
                else
                    KLOG_ERROR("buffer_attr->hdr->min_size should be equal to "
                               "buffer_attr->hdr->max_size, when using "
                               "KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER "
                               "flag.");
                return KVOX_ERR_BAD_PARAM_3;
            }
            if (query) {
                if (type == KVOX_RAW_PACKET) {
                    KLOG_ERROR("KVOX_RAW_PACKET is not supported with "
                               "KVOX_IN_BUFFER_ATTER_STREAM_<*>_PLACEMENT_ORDER "
                               "buffer_attr->attr_flags");
                    return KVOX_ERR_BAD_PARAM_1;
                }
                if (hdr_size) {
                    KLOG_ERROR("header_size should be set to NULL, when using "
                               "KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER "
                               "flag.");
                    return KVOX_ERR_BAD_PARAM_5;
                }
                return KVOX_OK;
            }
        }
        if (!query && !payload && (attr->data->ptr == nullptr) != (hdr->ptr == nullptr)) {
            KLOG_DEBUG("header/data split: payload and headers are not in contiguous memory");
            return KVOX_ERR_BAD_PARAM_3;
        }
    } else if (ecpri) {
        if (query)
            KLOG_ERROR("buffer_attr->hdr must be set with relevant input, when using "
                       "KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER flag.");
        else
            KLOG_ERROR("buffer_attr->hdr should be set with relevant input, when using "
                       "KVOX_IN_BUFFER_ATTER_EX_STREAM_ECPRI_SYMBOL_PRB_PLACEMENT_ORDER flag.");
        return KVOX_ERR_BAD_PARAM_3;
    }
    if (query && !ecpri && type == KVOX_RAW_PACKET && (attr->attr_flags & k_placement_bits)) {
        KLOG_ERROR("KVOX_RAW_PACKET is not supported with "
                   "KVOX_IN_BUFFER_ATTER_STREAM_<*>_PLACEMENT_ORDER buffer_attr->attr_flags");
        return KVOX_ERR_BAD_PARAM_1;
    }
    return KVOX_OK;
}

// The receive stream an id names; a miss is logged under the entry point's name.
std::shared_ptr<SessionRX> lookup(int stream_id, log_site site) {
    return find_rx_session(stream_id, site);
}

} // namespace

extern "C" {

kvox_status_t kvox_in_create_stream(kvox_in_stream_type_t rx_type, sockaddr_in* local_nic_addr,
                                    kvox_in_buffer_attr* buffer_attr,
                                    kvox_in_timestamp_format_t timestamp_format,
                                    kvox_in_flags_t flags, int* stream_id) {
    if (is_exiting())
        return KVOX_ERR_SIGNAL_EXIT;
    const uint32_t type = api::raw_enum(rx_type);
    const uint32_t format = api::raw_enum(timestamp_format);
    const uint32_t in_flags = api::raw_enum(flags);
    if (const kvox_status_t rc = verifier::kvox_in_create_stream_verify(
            type, local_nic_addr, buffer_attr, format, in_flags, stream_id);
        rc != KVOX_OK) {
        KLOG_ERROR("Bad argument param, ret = {}", static_cast<int>(rc));
        return rc;
    }
    if (is_exiting())
        return KVOX_ERR_SIGNAL_EXIT;
    // Creation uses the devices and the registry: shut-down waits for it.
    const api::LibraryCall call;
    if (!call)
        return KVOX_ERR_NOT_INITIALIZED;
    if (const kvox_status_t rc = check_buffer(type, local_nic_addr, buffer_attr, nullptr, false);
        rc != KVOX_OK)
        return rc;
    if (format > KVOX_IN_TIMESTAMP_FORMAT_RTC) {
        KLOG_ERROR("timestamp_format {} is invalid", format);
        return KVOX_ERR_BAD_PARAM_4;
    }
    if (in_flags > KVOX_IN_FLAG_PACKET_INFO) {
        KLOG_ERROR("flags {} are invalid", in_flags);
        return KVOX_ERR_BAD_PARAM_5;
    }
    if (!stream_id) {
        KLOG_DEBUG("stream_id is null");
        return KVOX_ERR_BAD_PARAM_6;
    }
    return api::guarded(KLOG_HERE, api::entry_kind::create, [&] {
        SessionCollection<SessionRX>* registry = g_p_rx_session_collection.load();
        if (!registry)
            return KVOX_ERR_NOT_INITIALIZED;
        return registry->add_session(static_cast<kvox_in_stream_type_t>(type), *local_nic_addr,
                                     *buffer_attr, static_cast<kvox_in_timestamp_format_t>(format),
                                     static_cast<kvox_in_flags_t>(in_flags), *stream_id);
    });
}

kvox_status_t kvox_in_query_buffer_size(kvox_in_stream_type_t rx_type, sockaddr_in* local_nic_addr,
                                        kvox_in_buffer_attr* buffer_attr, size_t* payload_size,
                                        size_t* header_size) {
    if (is_exiting())
        return KVOX_ERR_SIGNAL_EXIT;
    const uint32_t type = api::raw_enum(rx_type);
    if (const kvox_status_t rc = verifier::kvox_in_query_buffer_size_verify(
            type, local_nic_addr, buffer_attr, payload_size, header_size);
        rc != KVOX_OK) {
        KLOG_ERROR("Bad argument param, ret = {}", static_cast<int>(rc));
        return rc;
    }
    // The query looks the device up: shut-down waits for it.
    const api::LibraryCall call;
    if (!call) {
        KLOG_ERROR("Kestavox is not initialized");
        return KVOX_ERR_NOT_INITIALIZED;
    }
    if (const kvox_status_t rc = check_buffer(type, local_nic_addr, buffer_attr, header_size, true);
        rc != KVOX_OK)
        return rc;
    const bool placement = (buffer_attr->attr_flags & k_placement_bits) != 0;
    try {
        return SessionRX::calc_buffer_size(static_cast<kvox_in_stream_type_t>(type),
                                           *local_nic_addr, *buffer_attr, payload_size, header_size,
                                           placement);
    } catch (const std::exception& e) {
        KLOG_CRITICAL("{}", e.what());
        return KVOX_ERR_INTERNAL;
    } catch (...) {
        KLOG_CRITICAL("Unknown exception");
        return KVOX_ERR_INTERNAL;
    }
}

kvox_status_t kvox_in_attach_flow(int stream_id, kvox_in_flow_attr* flow_attr) {
    if (is_exiting())
        return KVOX_ERR_SIGNAL_EXIT;
    if (const kvox_status_t rc = verifier::kvox_in_attach_flow_verify(stream_id, flow_attr);
        rc != KVOX_OK) {
        KLOG_ERROR("Bad argument param, ret = {}", static_cast<int>(rc));
        return rc;
    }
    const api::LibraryCall call;
    if (!call)
        return KVOX_ERR_NOT_INITIALIZED;
    const std::shared_ptr<SessionRX> session = lookup(stream_id, KLOG_HERE);
    if (!session)
        return KVOX_ERR_BAD_PARAM_1;
    if (!flow_attr) {
        KLOG_DEBUG("flow_attr is null");
        return KVOX_ERR_BAD_PARAM_2;
    }
    if (flow_attr->local_addr.sin_port == 0) {
        KLOG_DEBUG("invalid local port 0");
        return KVOX_ERR_BAD_PARAM_2;
    }
    return api::guarded(KLOG_HERE, api::entry_kind::plain,
                        [&] { return session->attach_flow(*flow_attr); });
}

kvox_status_t kvox_in_detach_flow(int stream_id, kvox_in_flow_attr* flow_attr) {
    if (is_exiting())
        return KVOX_ERR_SIGNAL_EXIT;
    if (const kvox_status_t rc = verifier::kvox_in_detach_flow_verify(stream_id, flow_attr);
        rc != KVOX_OK) {
        KLOG_ERROR("Bad argument param, ret = {}", static_cast<int>(rc));
        return rc;
    }
    const api::LibraryCall call;
    if (!call)
        return KVOX_ERR_NOT_INITIALIZED;
    const std::shared_ptr<SessionRX> session = lookup(stream_id, KLOG_HERE);
    if (!session)
        return KVOX_ERR_BAD_PARAM_1;
    if (!flow_attr) {
        KLOG_DEBUG("flow_attr is null");
        return KVOX_ERR_BAD_PARAM_2;
    }
    return api::guarded(KLOG_HERE, api::entry_kind::plain,
                        [&] { return session->detach_flow(*flow_attr); });
}

kvox_status_t kvox_in_attach_flow_ex(int stream_id, kvox_in_flow_attr_ex* flow_attr) {
    if (is_exiting())
        return KVOX_ERR_SIGNAL_EXIT;
    const api::LibraryCall call;
    if (!call)
        return KVOX_ERR_NOT_INITIALIZED;
    const std::shared_ptr<SessionRX> session = lookup(stream_id, KLOG_HERE);
    if (!session)
        return KVOX_ERR_BAD_PARAM_1;
    if (!flow_attr) {
        KLOG_DEBUG("flow_attr is null");
        return KVOX_ERR_BAD_PARAM_2;
    }
    return api::guarded(KLOG_HERE, api::entry_kind::plain,
                        [&] { return session->attach_flow_ex(*flow_attr); });
}

kvox_status_t kvox_in_detach_flow_ex(int stream_id, kvox_in_flow_attr_ex* flow_attr) {
    const api::LibraryCall call;
    if (!call)
        return KVOX_ERR_NOT_INITIALIZED;
    if (is_exiting())
        return KVOX_ERR_SIGNAL_EXIT;
    const std::shared_ptr<SessionRX> session = lookup(stream_id, KLOG_HERE);
    if (!session)
        return KVOX_ERR_BAD_PARAM_1;
    if (!flow_attr) {
        KLOG_DEBUG("flow_attr is null");
        return KVOX_ERR_BAD_PARAM_2;
    }
    return api::guarded(KLOG_HERE, api::entry_kind::plain,
                        [&] { return session->detach_flow_ex(*flow_attr); });
}

// The data path: no pass through the shut-down gate, which refuses while any stream exists.
kvox_status_t kvox_in_get_next_chunk(int stream_id, size_t min_chunk_size_in_strides,
                                     size_t max_chunk_size_in_strides, int timeout, int flags,
                                     kvox_in_completion* rx_completion) {
    if (is_exiting())
        return KVOX_ERR_SIGNAL_EXIT;
    if (!kvox_library_ready())
        return KVOX_ERR_NOT_INITIALIZED;
    const std::shared_ptr<SessionRX> session = lookup(stream_id, KLOG_HERE);
    if (!session)
        return KVOX_ERR_BAD_PARAM_1;
    if (!rx_completion) {
        KLOG_DEBUG("rx_completion is null");
        return KVOX_ERR_BAD_PARAM_6;
    }
    if (max_chunk_size_in_strides < min_chunk_size_in_strides) {
        KLOG_DEBUG("min_chunk_size_in_strides is bigger than max_chunk_size_in_strides");
        return KVOX_ERR_BAD_PARAM_2;
    }
    return api::guarded(KLOG_HERE, api::entry_kind::rx_get_chunk, [&] {
        return session->kvox_in_get_next_chunk(min_chunk_size_in_strides, max_chunk_size_in_strides,
                                               timeout, flags, *rx_completion);
    });
}

kvox_status_t kvox_in_destroy_stream(int stream_id) {
    const api::LibraryCall call;
    if (!call)
        return KVOX_ERR_NOT_INITIALIZED;
    return api::guarded(KLOG_HERE, api::entry_kind::plain, [&] {
        SessionCollection<SessionRX>* registry = g_p_rx_session_collection.load();
        return registry ? registry->remove_session(stream_id) : KVOX_ERR_BAD_PARAM_1;
    });
}

} // extern "C"
