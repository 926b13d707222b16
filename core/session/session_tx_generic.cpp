/*
 * Sets up and drives a generic UDP transmit stream with a single send ring. Set-up checks the
 * creation record, finds the network header length, derives how many chunks the stream holds,
 * builds the ring with its rate calculator and then the chunk manager over that ring, recording
 * memory and addresses in the statistics. A commit runs under the data lock: the application's
 * kvox_chunk is checked, the ring's room is confirmed, and only then is a free chunk taken,
 * written from the application's entries and posted. A rate change waits for the newest posted
 * chunk to complete when chunks are in flight, and commits answer busy until a poll finds it
 * applied.
 */
#include "core/session/session_tx_generic.h"

#include <arpa/inet.h>

#include <limits>
#include <new>

#include "core/kestavox_envs.h"
#include "core/time/event_handler_manager.h"
#include "core/tx/chunk_mgr.h"
#include "core/tx/dynamic_chunk.h"
#include "core/tx/rate_calculator.h"
#include "core/tx/ring_tx.h"
#include "utils/logger/kesta_logger.h"
#include "utils/os_helpers.h"

namespace kestavox {

namespace {

// Tries for a free chunk per commit, each miss followed by a poll.
constexpr int k_free_chunk_tries = 4;
// WQEs kept free beyond a commit's own.
constexpr int k_commit_reserve = 5;
constexpr uint8_t k_generic_ttl = 64;

// An IPv4 address record, or null.
const sockaddr_in* ipv4_of(const sockaddr* address) {
    // Null and non-IPv4 addresses both give null, so callers test one pointer.
    if (!address || address->sa_family != AF_INET)
        return nullptr;
    return reinterpret_cast<const sockaddr_in*>(address);
}

} // namespace

SessionTxGeneric::SessionTxGeneric(kvox_out_gen_stream_params* params, int stream_id)
    : SessionTX(stream_id) {
    m_mp_wqe = false;
    // Becomes true only in init_opt_attrs, when a remote address is given.
    m_connected = false;
    // A failed set-up still constructs the object; callers must check get_init_status before using
    // it.
    m_init_status = session_tx_initialization(params);
}

SessionTxGeneric::~SessionTxGeneric() {
    // Runs while the derived members still exist, so timers and in-flight chunks are dealt with
    // before the ring and chunk manager go.
    release_for_destruction();
}

void SessionTxGeneric::adjust_rate(const kvox_out_rate_attr* in, kvox_out_rate_attr* out,
                                   uint16_t header_length) {
    *out = *in;
    out->rate_bps =
        RateCalculator::app_rate_to_total_rate(in->rate_bps, in->typical_packet_sz, header_length);
    // For example, with a 42-byte header a typical size of 1400 becomes 1442; init_opt_attrs has
    // already refused sums above 65535.
    out->typical_packet_sz = static_cast<uint16_t>(in->typical_packet_sz + header_length);
}

kvox_status_t SessionTxGeneric::init_opt_attrs(kvox_out_gen_stream_params* params,
                                               optional_init_attr& opt, uint16_t header_length) {
    kvox_status_t status = KVOX_OK;
    // local_addr was already checked to be IPv4 by session_tx_initialization before this is
    // called.
    opt.source_port = ntohs(ipv4_of(params->local_addr)->sin_port);
    if (params->flags & KVOX_OUT_STREAM_RATE) {
        // The typical size on the wire is kept in 16 bits, as the send queue takes it.
        if (params->rate.typical_packet_sz != 0 &&
            uint32_t{params->rate.typical_packet_sz} + header_length >
                std::numeric_limits<uint16_t>::max()) {
            KLOG_ERROR("typical_packet_sz {} with its {}-byte header exceeds {} bytes",
                       params->rate.typical_packet_sz, header_length,
                       std::numeric_limits<uint16_t>::max());
            return KVOX_ERR_BAD_PARAM_1;
        }
        adjust_rate(&params->rate, &opt.rate, header_length);
    }
    if (params->flags & KVOX_OUT_STREAM_QOS)
        opt.qos = params->qos;
    if (params->flags & KVOX_OUT_STREAM_CHUNKS_NUM) {
        if (params->chunks_num == 0) {
            KLOG_ERROR("Create session failed, chunks_num is 0");
            return KVOX_ERR_BAD_PARAM_1;
        }
        // Replaces the count that session_tx_initialization derived from the environment.
        m_chunks_num = params->chunks_num;
    }
    if ((params->flags & KVOX_OUT_STREAM_MAX_IOVEC) &&
        params->max_iovec_num > Chunk::get_max_pkt_iov_sz()) {
        KLOG_ERROR("Create session failed, max_iovec_num is {} which is bigger than max supported "
                   "> {}",
                   params->max_iovec_num, Chunk::get_max_pkt_iov_sz());
        // Not returned at once: the remaining flags are still read, and a later error replaces
        // this status.
        status = KVOX_ERR_RESOURCE_LIMIT;
    }
    if (params->flags & KVOX_OUT_STREAM_REM_ADDR) {
        const sockaddr_in* remote = ipv4_of(params->remote_addr);
        if (!remote) {
            KLOG_ERROR("KVOX_OUT_STREAM_REM_ADDR flag is enabled but remote_addr == NULL");
            return KVOX_ERR_BAD_PARAM_1;
        }
        opt.destination_port = ntohs(remote->sin_port);
        opt.destination_ip = kestavox_inet_ntoa(remote->sin_addr);
        m_connected = true;
    }
    return status;
}

kvox_status_t SessionTxGeneric::session_tx_initialization(kvox_out_gen_stream_params* params) {
    const sockaddr_in* local = params ? ipv4_of(params->local_addr) : nullptr;
    if (!local) {
        KLOG_ERROR("local_addr must be an IPv4 address");
        return KVOX_ERR_BAD_PARAM_1;
    }
    m_source_ip = kestavox_inet_ntoa(local->sin_addr);
    // A negative length means the header length for this source could not be found.
    const int net_len = get_network_header_length(m_source_ip);
    if (net_len < 0) {
        KLOG_ERROR("failed finding network length");
        return KVOX_ERR_INTERNAL;
    }
    m_net_hdr_len = static_cast<uint16_t>(net_len);
    m_max_chunk_size = params->max_chunk_size;
    if (m_max_chunk_size == 0) {
        KLOG_ERROR("Create session failed, max_chunk_size is 0");
        return KVOX_ERR_BAD_PARAM_1;
    }
    // Integer division: when max_chunk_size exceeds the environment's packet count this gives 0,
    // and set-up fails unless KVOX_OUT_STREAM_CHUNKS_NUM supplies a count.
    m_chunks_num = KestaVoxEnvs::generic_out_stream_size_in_pkts / m_max_chunk_size;
    if (const kvox_status_t ret = init_opt_attrs(params, m_opt, m_net_hdr_len); ret != KVOX_OK)
        return ret;
    uint64_t strides = 0;
    // strides is the ring's total packet slots; a product that overflows 64 bits is refused like a
    // zero count.
    if (m_chunks_num == 0 || __builtin_mul_overflow(m_max_chunk_size, m_chunks_num, &strides)) {
        // Without KVOX_OUT_STREAM_CHUNKS_NUM the stream holds a fixed number of packets.
        KLOG_ERROR("Create session failed, {} chunks of max_chunk_size {} do not make a stream",
                   m_chunks_num, m_max_chunk_size);
        return KVOX_ERR_BAD_PARAM_MIX;
    }

    std::shared_ptr<RateCalculator> calc;
    try {
        // The rate attribute is passed only when the rate flag was set; otherwise the calculator
        // gets null.
        calc = std::make_shared<RateCalculator>(
            (params->flags & KVOX_OUT_STREAM_RATE) ? &m_opt.rate : nullptr, 1.0, 0.0);
    } catch (const std::bad_alloc&) {
        KLOG_ERROR("No memory for RateCalculator!");
        return KVOX_ERR_NO_MEMORY;
    }
    base_tx_ring_param base;
    base.num_of_strides = strides;
    base.stream_index = 0;
    // Keeps the user header and network header together within 16 bits; with a 42-byte network
    // header the limit is 65493.
    base.max_usr_hdr = static_cast<uint16_t>(
        std::min<uint32_t>(KestaVoxEnvs::generic_out_header_size, UINT16_MAX - m_net_hdr_len));
    base.ttl = k_generic_ttl;
    base.has_app_hdr = true;
    base.mp_wqe = false;
    derived_tx_ring_param derived;
    derived.rate_calc = calc;
    derived.source_ip = m_source_ip;
    derived.destination_ip = m_opt.destination_ip;
    derived.source_port = m_opt.source_port;
    derived.destination_port = m_opt.destination_port;
    derived.qos = m_opt.qos;
    derived.typical_packet_size = m_opt.rate.typical_packet_sz;
    derived.burst_bytes = calc->get_burst_bytes();

    // Must come first, because the ring's init below writes into ring_stats(0).
    init_statistics(1);
    m_rings[0].reset(getTXRing(base, derived));
    if (const kvox_status_t ret = m_rings[0]->init(ring_stats(0), 0, 0); ret != KVOX_OK) {
        KLOG_CRITICAL("Ring wasn't initialized!");
        return ret;
    }
    record_addresses();
    stat_stop().memory += m_rings[0]->get_mem_obtained();
    // The second slot is empty because this stream has one ring.
    tx_rings rings{m_rings[0], nullptr};
    try {
        // Throws std::invalid_argument when a chunk cannot fit the send queue.
        m_chunk_mgr = std::make_unique<ChunkMgr>(m_max_chunk_size, m_chunks_num, rings, 1);
    } catch (const std::bad_alloc&) {
        KLOG_ERROR("Failed to create Chunk Manager");
        return KVOX_ERR_NO_MEMORY;
    }
    stat_stop().memory += m_chunk_mgr->get_mem_obtained();
    send_session_start();
    return KVOX_OK;
}

kvox_status_t SessionTxGeneric::commit_chunk(uint64_t& time, kvox_chunk* chunk,
                                             kvox_commit_flags_t /*flags*/, sockaddr* to) {
    std::lock_guard<std::mutex> lock(m_data_mutex);
    if (const kvox_status_t status = data_path_status(true); status != KVOX_OK)
        return status;
    // While a rate change waits, a poll may complete its chunk and apply it; otherwise the commit
    // is refused so that nothing is posted before the new rate takes effect.
    if (m_rate_change_pending) {
        if (!poll_session() || m_rate_change_pending)
            return KVOX_ERR_BUSY;
    }
    RingTX& ring = *m_rings[0];
    // Everything is checked before a chunk is taken: a refused commit costs no chunk.
    if (!generic_commit_is_valid(chunk, to, m_max_chunk_size, ring.get_net_hdr_len(),
                                 ring.get_hdr_stride()))
        return KVOX_ERR_BAD_PARAM_MIX;
    const uint64_t packets = chunk->packets_num;
    kvox_status_t status = KVOX_OK;
    // A commit needs room for its packets plus the reserve; one poll may free completed entries
    // before the queue is reported full.
    if (!ring.can_complete_send(packets, k_commit_reserve)) {
        poll_session();
        if (!ring.can_complete_send(packets, k_commit_reserve))
            status = KVOX_ERR_SEND_QUEUE_FULL;
    }
    // A free chunk is taken only after the room check passes, so a full queue costs no chunk.
    Chunk* free = status == KVOX_OK ? get_next_free_chunk(k_free_chunk_tries, false) : nullptr;
    if (status == KVOX_OK && !free)
        status = KVOX_ERR_SEND_QUEUE_FULL;
    if (free) {
        auto* dynamic = static_cast<DynamicChunk*>(free);
        dynamic->write_chunk_sges(*chunk, to, 0);
        const size_t written = ring.commit(*dynamic, time, packets, 0, true, false);
        // Nothing was written, so the chunk goes back to the free queue rather than being lost.
        if (written == 0) {
            m_chunk_mgr->push_chunk_to_free_q(dynamic);
            status = KVOX_ERR_INTERNAL;
        } else {
            count_commit(packets, 1);
            // Marked posted before it joins the poll queue, where poll_session looks for
            // completions.
            dynamic->m_state[0] = Chunk::k_posted;
            m_chunk_mgr->push_chunk_to_poll_q(dynamic);
            // A time of 0 sends now; a timed commit gets its own timer to ring the deferred
            // doorbell.
            if (time != 0)
                register_own_timer(time);
            store_queue_sizes();
        }
    }
    // Polls on every path, including failures, so completions keep freeing chunks.
    poll_session();
    return status;
}

kvox_status_t SessionTxGeneric::change_rate(kvox_out_rate_attr* rate) {
    if (!rate)
        return KVOX_ERR_BAD_PARAM_1;
    std::lock_guard<std::mutex> lock(m_data_mutex);
    // Only the newest request is kept; the earlier one is overwritten below.
    if (m_rate_change_pending)
        KLOG_WARN("Disregarding previous change rate request for {}. Rate set to be change to {}",
                  m_requested_rate.rate_bps, rate->rate_bps);
    adjust_rate(rate, &m_requested_rate, m_net_hdr_len);
    m_rate_change_pending = true;
    if (Chunk* newest = m_chunk_mgr->back_chunk_in_poll()) {
        // Applied when the last chunk sent at the old rate completes.
        m_rate_change_chunk = newest;
        return KVOX_OK;
    }
    // Nothing is in flight, so the new rate goes straight to the ring and nothing is left pending.
    m_rate_change_chunk = nullptr;
    m_rate_change_pending = false;
    return m_rings[0]->change_rate(&m_requested_rate);
}

} // namespace kestavox
