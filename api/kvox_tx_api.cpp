// The transmit entry points: create, feed, query and destroy transmit streams. Those that
// create, destroy or query pass the shut-down gate; the data paths (hand-out and commit) do
// not, as shut-down refuses while a stream exists.

#include <netinet/in.h>

#include <limits>

#include <kestavox.h>

#include "api/api_frame.h"
#include "api/kvox_verifier.h"
#include "core/session/session_tx_generic.h"
#include "core/session_collection.h"
#include "core/tx/commit_time.h"

using namespace kestavox;

namespace {

// The most redundant copies a media stream sends (ST 2022-7).
constexpr uint64_t k_max_redundant_streams = 2;

#define TX_LOG(site_fn, level, ...) KLOG_AT((log_site{site_fn, __LINE__}), level, __VA_ARGS__)

SessionCollection<SessionTX>* tx_registry() {
    return g_p_tx_session_collection.load();
}

// The registry's creation with the creation catch list; 6 when the library has no registry.
template <typename Params> kvox_status_t create(const char* fn, Params* params, int* stream_id) {
    return api::guarded(log_site{fn, __LINE__}, api::entry_kind::create, [&] {
        SessionCollection<SessionTX>* registry = tx_registry();
        if (!registry)
            return KVOX_ERR_NOT_INITIALIZED;
        return registry->add_session(params, *stream_id);
    });
}

kvox_status_t commit_chunk_common(const char* fn, int stream_id, uint64_t time, kvox_chunk* chunk,
                                  kvox_commit_flags_t flags, sockaddr* to_addr) {
    if (is_exiting())
        return KVOX_ERR_SIGNAL_EXIT;
    if (!kvox_library_ready())
        return KVOX_ERR_NOT_INITIALIZED;
    const std::shared_ptr<SessionTX> session = find_tx_session(stream_id, log_site{fn, __LINE__});
    if (!session)
        return KVOX_ERR_UNAVAILABLE;
    if (const kvox_status_t rc = resolve_commit_time(log_site{fn, __LINE__}, stream_id, time, flags); rc != KVOX_OK)
        return rc;
    if (!chunk) {
        TX_LOG(fn, spdlog::level::warn, "chunk is not provided on commit for id {}", stream_id);
        return KVOX_ERR_BAD_PARAM_3;
    }
    if (!to_addr && !session->is_connected()) {
        TX_LOG(fn, spdlog::level::warn, "to_addr is not provided on commit for not connected id {}",
               stream_id);
        return KVOX_ERR_BAD_PARAM_4;
    }
    return api::guarded(log_site{fn, __LINE__}, api::entry_kind::commit_chunk_to,
                        [&] { return session->commit_chunk(time, chunk, flags, to_addr); });
}

} // namespace

extern "C" {

kvox_status_t kvox_out_create_stream(const char* sdp_chr, kvox_buffer_attr* buffer_attr,
                                     kvox_qos_attr* qos, uint32_t packets_per_frame,
                                     uint32_t media_block_index, int* stream_id) {
    if (is_exiting())
        return KVOX_ERR_SIGNAL_EXIT;
    if (const kvox_status_t rc = verifier::kvox_out_create_stream_verify(
            sdp_chr, buffer_attr, qos, packets_per_frame, media_block_index, stream_id);
        rc != KVOX_OK) {
        KLOG_ERROR("Bad argument param, ret = {}", rc);
        return rc;
    }
    const api::LibraryCall call;
    if (!call)
        return KVOX_ERR_NOT_INITIALIZED;
    if (!qos) {
        KLOG_DEBUG("qos is null");
        return KVOX_ERR_BAD_PARAM_3;
    }
    if (!stream_id) {
        KLOG_DEBUG("stream_id is null");
        return KVOX_ERR_BAD_PARAM_6;
    }
    kvox_out_stream_params params{};
    params.sdp_chr = sdp_chr;
    params.buffer_attr = buffer_attr;
    params.qos = qos;
    params.packets_per_frame = packets_per_frame;
    params.media_block_index = media_block_index;
    return create(__func__, &params, stream_id);
}

kvox_status_t kvox_out_create_stream_ex(kvox_out_stream_params* params, int* stream_id) {
    if (is_exiting())
        return KVOX_ERR_SIGNAL_EXIT;
    if (const kvox_status_t rc = verifier::kvox_out_create_stream_ex_verify(params, stream_id);
        rc != KVOX_OK) {
        KLOG_ERROR("Bad argument param, ret = {}", rc);
        return rc;
    }
    const api::LibraryCall call;
    if (!call)
        return KVOX_ERR_NOT_INITIALIZED;
    if (!params) {
        KLOG_DEBUG("params is null");
        return KVOX_ERR_BAD_PARAM_1;
    }
    if (!stream_id) {
        KLOG_DEBUG("stream_id is null");
        return KVOX_ERR_BAD_PARAM_2;
    }
    if (params->source_port_arr && params->source_port_arr_len > k_max_redundant_streams) {
        KLOG_CRITICAL("failure, maximum supported redundant streams is {}",
                      k_max_redundant_streams);
        return KVOX_ERR_BAD_PARAM_1;
    }
    return create(__func__, params, stream_id);
}

kvox_status_t kvox_out_create_gen_stream(kvox_out_gen_stream_params* params, int* stream_id) {
    if (is_exiting())
        return KVOX_ERR_SIGNAL_EXIT;
    const api::LibraryCall call;
    if (!call)
        return KVOX_ERR_NOT_INITIALIZED;
    if (!params) {
        KLOG_DEBUG("params is null");
        return KVOX_ERR_BAD_PARAM_1;
    }
    if (!stream_id) {
        KLOG_DEBUG("stream_id is null");
        return KVOX_ERR_BAD_PARAM_2;
    }
    return create(__func__, params, stream_id);
}

kvox_status_t kvox_out_destroy_stream(int stream_id) {
    const api::LibraryCall call;
    if (!call)
        return KVOX_ERR_NOT_INITIALIZED;
    const char* const fn = __func__;
    return api::guarded(KLOG_HERE, api::entry_kind::plain, [&] {
        SessionCollection<SessionTX>* registry = tx_registry();
        if (!registry) {
            TX_LOG(fn, spdlog::level::debug, "id {} wasn't found in map", stream_id);
            return KVOX_ERR_BAD_PARAM_1;
        }
        return registry->remove_session(stream_id);
    });
}

kvox_status_t kvox_out_get_next_chunk(int stream_id, void** data_ptr, void** app_hdr_ptr) {
    if (is_exiting())
        return KVOX_ERR_SIGNAL_EXIT;
    if (!kvox_library_ready())
        return KVOX_ERR_NOT_INITIALIZED;
    const std::shared_ptr<SessionTX> session = find_tx_session(stream_id, KLOG_HERE);
    if (!session)
        return KVOX_ERR_BAD_PARAM_1;
    if (!data_ptr) {
        KLOG_DEBUG("data_ptr is null");
        return KVOX_ERR_BAD_PARAM_2;
    }
    return api::guarded(KLOG_HERE, api::entry_kind::plain,
                        [&] { return session->getNextChunk(data_ptr, app_hdr_ptr); });
}

kvox_status_t kvox_out_get_next_chunk_dynamic(int stream_id, void** data_ptr, void** app_hdr_ptr,
                                              size_t chunk_size_in_strides,
                                              uint16_t** data_size_arr,
                                              uint16_t** app_hdr_size_arr) {
    if (is_exiting())
        return KVOX_ERR_SIGNAL_EXIT;
    if (!kvox_library_ready())
        return KVOX_ERR_NOT_INITIALIZED;
    const std::shared_ptr<SessionTX> session = find_tx_session(stream_id, KLOG_HERE);
    if (!session)
        return KVOX_ERR_BAD_PARAM_1;
    if (!data_ptr) {
        KLOG_DEBUG("data_ptr is null");
        return KVOX_ERR_BAD_PARAM_2;
    }
    if (chunk_size_in_strides == 0) {
        KLOG_DEBUG("chunks_size_in_strides is zero");
        return KVOX_ERR_BAD_PARAM_4;
    }
    if (!data_size_arr) {
        KLOG_DEBUG("data_size_arr is null");
        return KVOX_ERR_BAD_PARAM_5;
    }
    return api::guarded(KLOG_HERE, api::entry_kind::plain, [&] {
        return session->getNextChunk(data_ptr, app_hdr_ptr, chunk_size_in_strides, data_size_arr,
                                     app_hdr_size_arr);
    });
}

kvox_status_t kvox_out_commit(int stream_id, uint64_t time, kvox_commit_flags_t flags) {
    if (is_exiting())
        return KVOX_ERR_SIGNAL_EXIT;
    if (!kvox_library_ready())
        return KVOX_ERR_NOT_INITIALIZED;
    const std::shared_ptr<SessionTX> session = find_tx_session(stream_id, KLOG_HERE);
    if (!session)
        return KVOX_ERR_UNAVAILABLE;
    if (const kvox_status_t rc = resolve_commit_time(KLOG_HERE, stream_id, time, flags);
        rc != KVOX_OK)
        return rc;
    return api::guarded(KLOG_HERE, api::entry_kind::commit,
                        [&] { return session->commit(time, flags); });
}

kvox_status_t kvox_out_commit_chunk_to(int stream_id, uint64_t time, kvox_chunk* chunk,
                                       kvox_commit_flags_t flags, sockaddr* to_addr) {
    return commit_chunk_common(__func__, stream_id, time, chunk, flags, to_addr);
}

kvox_status_t kvox_out_commit_chunk(int stream_id, uint64_t time, kvox_chunk* chunk,
                                    kvox_commit_flags_t flags) {
    return commit_chunk_common(__func__, stream_id, time, chunk, flags, nullptr);
}

kvox_status_t kvox_out_cancel_unsent_chunks(int stream_id) {
    const api::LibraryCall call;
    if (!call)
        return KVOX_ERR_NOT_INITIALIZED;
    const std::shared_ptr<SessionTX> session = find_tx_session(stream_id, KLOG_HERE);
    if (!session)
        return KVOX_ERR_BAD_PARAM_1;
    return api::guarded(KLOG_HERE, api::entry_kind::plain,
                        [&] { return session->cancel_all_unsent_chunks(); });
}

kvox_status_t kvox_out_skip_chunks(int stream_id, uint64_t skip_chunks) {
    const api::LibraryCall call;
    if (!call)
        return KVOX_ERR_NOT_INITIALIZED;
    const std::shared_ptr<SessionTX> session = find_tx_session(stream_id, KLOG_HERE);
    if (!session)
        return KVOX_ERR_BAD_PARAM_1;
    return api::guarded(KLOG_HERE, api::entry_kind::plain,
                        [&] { return session->skip_chunks(skip_chunks); });
}

kvox_status_t kvox_out_query_address(int stream_id, uint32_t media_block_index,
                                     sockaddr_in* source_address,
                                     sockaddr_in* destination_address) {
    if (is_exiting())
        return KVOX_ERR_SIGNAL_EXIT;
    const api::LibraryCall call;
    if (!call)
        return KVOX_ERR_NOT_INITIALIZED;
    const std::shared_ptr<SessionTX> session = find_tx_session(stream_id, KLOG_HERE);
    if (!session)
        return KVOX_ERR_BAD_PARAM_1;
    // A block index beyond an int names no stream.
    const int block = media_block_index > static_cast<uint32_t>(std::numeric_limits<int>::max())
                          ? -1
                          : static_cast<int>(media_block_index);
    return api::guarded(KLOG_HERE, api::entry_kind::plain, [&] {
        sockaddr_in source{}, destination{};
        if (source_address) {
            if (const kvox_status_t rc = session->get_source_address(block, source); rc != KVOX_OK)
                return rc;
        }
        if (!source_address && !destination_address)
            return KVOX_ERR_BAD_PARAM_MIX;
        if (destination_address) {
            if (const kvox_status_t rc = session->get_destination_address(block, destination);
                rc != KVOX_OK)
                return rc;
        }
        if (source_address)
            *source_address = source;
        if (destination_address)
            *destination_address = destination;
        return KVOX_OK;
    });
}

kvox_status_t kvox_out_query_chunk_num(int stream_id, size_t* chunk_num) {
    if (is_exiting())
        return KVOX_ERR_SIGNAL_EXIT;
    const api::LibraryCall call;
    if (!call)
        return KVOX_ERR_NOT_INITIALIZED;
    if (!chunk_num) {
        KLOG_DEBUG("chunk_num is null");
        return KVOX_ERR_BAD_PARAM_2;
    }
    const std::shared_ptr<SessionTX> session = find_tx_session(stream_id, KLOG_HERE);
    if (!session)
        return KVOX_ERR_BAD_PARAM_1;
    *chunk_num = session->get_chunks_num();
    return KVOX_OK;
}

kvox_status_t kvox_out_modify_gen_stream_rate(int stream_id, kvox_out_rate_attr* new_rate) {
    if (is_exiting())
        return KVOX_ERR_SIGNAL_EXIT;
    const api::LibraryCall call;
    if (!call)
        return KVOX_ERR_NOT_INITIALIZED;
    if (!new_rate)
        KLOG_INFO("new rate is null, full bandwidth will be enabled");
    const std::shared_ptr<SessionTX> session = find_tx_session(stream_id);
    if (!session) {
        KLOG_DEBUG("stream_id {} wasn't created", stream_id);
        return KVOX_ERR_BAD_PARAM_1;
    }
    // The rate of an open stream cannot be changed; its send queue keeps the rate it was
    // created with.
    if (dynamic_cast<SessionTxGeneric*>(session.get()))
        return KVOX_ERR_NOT_IMPLEMENTED;
    KLOG_ERROR("stream_id {} is not Generic, allowed only for generic streams", stream_id);
    return KVOX_ERR_WRONG_STREAM_TYPE;
}

} // extern "C"
