// The transmit entry points: create, feed, query and destroy transmit streams.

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

// Default rules for transmit entry points that take a stream id.
constexpr api::rules k_tx_rules{};

// The registry's creation; the registry exists while a call is inside the gate.
template <typename Params> kvox_status_t create(Params* params, int* stream_id) {
    // Every caller refuses a null stream_id before reaching this line, so it can be dereferenced
    // here.
    return g_p_tx_session_collection.load()->add_session(params, *stream_id);
}

// An unknown stream id on a commit is "unavailable", not a bad argument.
constexpr api::rules k_commit_rules{.catches = api::entry_kind::commit_chunk_to,
                                    .unknown_id = KVOX_ERR_UNAVAILABLE};

// The caller's site is passed on so that refusals are logged against the public entry point. The
// checks run in a fixed order: the commit time is resolved first, then the chunk, then the
// destination.
kvox_status_t commit_chunk_common(log_site site, int stream_id, uint64_t time, kvox_chunk* chunk,
                                  kvox_commit_flags_t flags, sockaddr* to_addr) {
    return api::on_stream<SessionTX>(
        site, k_commit_rules, stream_id, api::nothing_to_check, [&](SessionTX& session) {
            if (const kvox_status_t rc = resolve_commit_time(site, stream_id, time, flags);
                rc != KVOX_OK) [[unlikely]]
                return rc;
            if (!chunk) [[unlikely]]
                return api::refuse(site, KVOX_ERR_BAD_PARAM_3,
                                   "chunk is not provided on commit for id {}", stream_id);
            // A destination is needed only when the session is not connected; a connected stream
            // sends to its own peer.
            if (!to_addr && !session.is_connected()) [[unlikely]]
                return api::refuse(site, KVOX_ERR_BAD_PARAM_4,
                                   "to_addr is not provided on commit for not connected id {}",
                                   stream_id);
            return session.commit_chunk(time, chunk, flags, to_addr);
        });
}

} // namespace

extern "C" {

kvox_status_t kvox_out_create_stream(const char* sdp_chr, kvox_buffer_attr* buffer_attr,
                                     kvox_qos_attr* qos, uint32_t packets_per_frame,
                                     uint32_t media_block_index, int* stream_id) {
    const log_site site = KLOG_HERE;
    return api::call(
        site, {.catches = api::entry_kind::create},
        [&] {
            return verifier::kvox_out_create_stream_verify(
                sdp_chr, buffer_attr, qos, packets_per_frame, media_block_index, stream_id);
        },
        [&] {
            // Only qos and stream_id are checked here. The other arguments go into params as they
            // are, and the verifier and add_session deal with them.
            if (!qos)
                return api::refuse_null(API_HERE, KVOX_ERR_BAD_PARAM_3, "qos");
            if (!stream_id)
                return api::refuse_null(API_HERE, KVOX_ERR_BAD_PARAM_6, "stream_id");
            // Value-initialising params zeroes every field these arguments do not set.
            kvox_out_stream_params params{};
            params.sdp_chr = sdp_chr;
            params.buffer_attr = buffer_attr;
            params.qos = qos;
            params.packets_per_frame = packets_per_frame;
            params.media_block_index = media_block_index;
            return create(&params, stream_id);
        });
}

kvox_status_t kvox_out_create_stream_ex(kvox_out_stream_params* params, int* stream_id) {
    const log_site site = KLOG_HERE;
    return api::call(
        site, {.catches = api::entry_kind::create},
        [&] { return verifier::kvox_out_create_stream_ex_verify(params, stream_id); },
        [&] {
            if (!params)
                return api::refuse_null(API_HERE, KVOX_ERR_BAD_PARAM_1, "params");
            if (!stream_id)
                return api::refuse_null(API_HERE, KVOX_ERR_BAD_PARAM_2, "stream_id");
            // The length limit applies only when an array is given. For example, a length of 3
            // with an array is logged and refused, but a length of 3 with a null array passes.
            if (params->source_port_arr && params->source_port_arr_len > k_max_redundant_streams) {
                KLOG_AT(API_HERE, spdlog::level::critical,
                        "failure, maximum supported redundant streams is {}",
                        k_max_redundant_streams);
                return api::refuse(API_HERE, KVOX_ERR_BAD_PARAM_1,
                                   "params->source_port_arr_len {} is above {}",
                                   params->source_port_arr_len, k_max_redundant_streams);
            }
            return create(params, stream_id);
        });
}

kvox_status_t kvox_out_create_gen_stream(kvox_out_gen_stream_params* params, int* stream_id) {
    const log_site site = KLOG_HERE;
    // Generic streams have no verifier step; only the two pointers are checked.
    return api::call(site, {.catches = api::entry_kind::create}, api::nothing_to_check, [&] {
        if (!params)
            return api::refuse_null(API_HERE, KVOX_ERR_BAD_PARAM_1, "params");
        if (!stream_id)
            return api::refuse_null(API_HERE, KVOX_ERR_BAD_PARAM_2, "stream_id");
        return create(params, stream_id);
    });
}

kvox_status_t kvox_out_destroy_stream(int stream_id) {
    const log_site site = KLOG_HERE;
    // The session lookup confirms that the id is a transmit stream. Removal itself goes through
    // the registry by id.
    return api::on_stream<SessionTX>(
        site, {.exit = api::exit_test::never}, stream_id, api::nothing_to_check,
        [&](SessionTX&) { return g_p_tx_session_collection.load()->remove_session(stream_id); });
}

kvox_status_t kvox_out_get_next_chunk(int stream_id, void** data_ptr, void** app_hdr_ptr) {
    const log_site site = KLOG_HERE;
    return api::on_stream<SessionTX>(
        site, k_tx_rules, stream_id, api::nothing_to_check, [&](SessionTX& session) {
            // Only data_ptr is required; app_hdr_ptr is passed on even when null.
            if (!data_ptr) [[unlikely]]
                return api::refuse_null(API_HERE, KVOX_ERR_BAD_PARAM_2, "data_ptr");
            return session.getNextChunk(data_ptr, app_hdr_ptr);
        });
}

kvox_status_t kvox_out_get_next_chunk_dynamic(int stream_id, void** data_ptr, void** app_hdr_ptr,
                                              size_t chunk_size_in_strides,
                                              uint16_t** data_size_arr,
                                              uint16_t** app_hdr_size_arr) {
    const log_site site = KLOG_HERE;
    return api::on_stream<SessionTX>(
        site, k_tx_rules, stream_id, api::nothing_to_check, [&](SessionTX& session) {
            if (!data_ptr) [[unlikely]]
                return api::refuse_null(API_HERE, KVOX_ERR_BAD_PARAM_2, "data_ptr");
            // A zero stride count is refused before the size array is checked. The app_hdr_ptr and
            // app_hdr_size_arr arguments are passed on unchecked.
            if (chunk_size_in_strides == 0) [[unlikely]]
                return api::refuse(API_HERE, KVOX_ERR_BAD_PARAM_4, "chunk_size_in_strides is 0");
            if (!data_size_arr) [[unlikely]]
                return api::refuse_null(API_HERE, KVOX_ERR_BAD_PARAM_5, "data_size_arr");
            return session.getNextChunk(data_ptr, app_hdr_ptr, chunk_size_in_strides, data_size_arr,
                                        app_hdr_size_arr);
        });
}

kvox_status_t kvox_out_commit(int stream_id, uint64_t time, kvox_commit_flags_t flags) {
    const log_site site = KLOG_HERE;
    // Like chunk commits, an unknown id here returns KVOX_ERR_UNAVAILABLE rather than a
    // bad-argument error.
    return api::on_stream<SessionTX>(
        site, {.catches = api::entry_kind::commit, .unknown_id = KVOX_ERR_UNAVAILABLE}, stream_id,
        api::nothing_to_check, [&](SessionTX& session) {
            if (const kvox_status_t rc = resolve_commit_time(API_HERE, stream_id, time, flags);
                rc != KVOX_OK) [[unlikely]]
                return rc;
            return session.commit(time, flags);
        });
}

kvox_status_t kvox_out_commit_chunk_to(int stream_id, uint64_t time, kvox_chunk* chunk,
                                       kvox_commit_flags_t flags, sockaddr* to_addr) {
    const log_site site = KLOG_HERE;
    return commit_chunk_common(site, stream_id, time, chunk, flags, to_addr);
}

kvox_status_t kvox_out_commit_chunk(int stream_id, uint64_t time, kvox_chunk* chunk,
                                    kvox_commit_flags_t flags) {
    const log_site site = KLOG_HERE;
    // Passing no destination means the stream must be connected, or commit_chunk_common refuses
    // with KVOX_ERR_BAD_PARAM_4.
    return commit_chunk_common(site, stream_id, time, chunk, flags, nullptr);
}

kvox_status_t kvox_out_cancel_unsent_chunks(int stream_id) {
    const log_site site = KLOG_HERE;
    // Uses exit_test::never, like destroy and skip, instead of the default rules.
    return api::on_stream<SessionTX>(
        site, {.exit = api::exit_test::never}, stream_id, api::nothing_to_check,
        [](SessionTX& session) { return session.cancel_all_unsent_chunks(); });
}

kvox_status_t kvox_out_skip_chunks(int stream_id, uint64_t skip_chunks) {
    const log_site site = KLOG_HERE;
    return api::on_stream<SessionTX>(
        site, {.exit = api::exit_test::never}, stream_id, api::nothing_to_check,
        [&](SessionTX& session) { return session.skip_chunks(skip_chunks); });
}

kvox_status_t kvox_out_query_address(int stream_id, uint32_t media_block_index,
                                     sockaddr_in* source_address,
                                     sockaddr_in* destination_address) {
    // For example, 0x80000000 is above INT_MAX and becomes -1. The session lookups then get a
    // value that matches no block, instead of a wrapped negative index.
    const log_site site = KLOG_HERE;
    // A block index beyond an int names no stream.
    const int block = media_block_index > static_cast<uint32_t>(std::numeric_limits<int>::max())
                          ? -1
                          : static_cast<int>(media_block_index);
    return api::on_stream<SessionTX>(
        site, k_tx_rules, stream_id, api::nothing_to_check, [&](SessionTX& session) {
            // Results go into locals first, so neither output is written unless every requested
            // lookup succeeds.
            sockaddr_in source{}, destination{};
            if (source_address) {
                if (const kvox_status_t rc = session.get_source_address(block, source);
                    rc != KVOX_OK)
                    return rc;
            }
            // The source lookup above runs only when source_address is given. So this both-null
            // refusal is reached before any lookup has happened.
            if (!source_address && !destination_address)
                return api::refuse(API_HERE, KVOX_ERR_BAD_PARAM_MIX,
                                   "source_address and destination_address are both null");
            if (destination_address) {
                if (const kvox_status_t rc = session.get_destination_address(block, destination);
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
    const log_site site = KLOG_HERE;
    return api::on_stream<SessionTX>(
        site, k_tx_rules, stream_id, api::nothing_to_check,
        [&] {
            // This overload takes a second check that runs before the body. A null chunk_num is
            // refused there, so the body can write through it.
            return chunk_num ? KVOX_OK
                             : api::refuse_null(API_HERE, KVOX_ERR_BAD_PARAM_2, "chunk_num");
        },
        [&](SessionTX& session) {
            *chunk_num = session.get_chunks_num();
            return KVOX_OK;
        });
}

kvox_status_t kvox_out_modify_gen_stream_rate(int stream_id, kvox_out_rate_attr* new_rate) {
    const log_site site = KLOG_HERE;
    return api::on_stream<SessionTX>(
        site, k_tx_rules, stream_id, api::nothing_to_check,
        [&] {
            // A null rate is not refused, only logged.
            if (!new_rate)
                KLOG_AT(API_HERE, spdlog::level::info,
                        "new rate is null, full bandwidth will be enabled");
            return KVOX_OK;
        },
        [&](SessionTX& session) {
            // The rate of an open stream cannot be changed; its send queue keeps the rate it
            // was created with.
            if (dynamic_cast<SessionTxGeneric*>(&session))
                return KVOX_ERR_NOT_IMPLEMENTED;
            // Only generic sessions reach KVOX_ERR_NOT_IMPLEMENTED above. A session of any other
            // type gets KVOX_ERR_WRONG_STREAM_TYPE.
            KLOG_AT(API_HERE, spdlog::level::err,
                    "stream_id {} is not Generic, allowed only for generic streams", stream_id);
            return KVOX_ERR_WRONG_STREAM_TYPE;
        });
}

} // extern "C"
