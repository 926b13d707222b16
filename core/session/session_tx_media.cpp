// A media stream's chunks: handed out, committed with the pacing of a video frame or of an
// audio stream, cancelled and skipped.
#include "core/session/session_tx_media.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/kestavox_envs.h"
#include "core/session/media_timing.h"
#include "core/session_collection.h"
#include "core/time/clock.h"
#include "core/time/event_handler_manager.h"
#include "core/tx/chunk_mgr.h"
#include "core/tx/ring_tx.h"
#include "core/tx/static_chunk.h"
#include "utils/logger/kesta_logger.h"

namespace kestavox {

namespace {

constexpr int k_hand_out_tries = 4;
constexpr int k_commit_rounds = 3;
constexpr int k_gap_reserve = 5;

} // namespace

SessionTxMedia::~SessionTxMedia() {
    release_for_destruction();
}

kvox_status_t SessionTxMedia::getNextChunk(void** data, void** app_hdr) {
    std::lock_guard<std::mutex> lock(m_data_mutex);
    if (const kvox_status_t status = data_path_status(false); status != KVOX_OK)
        return status;
    if (m_dynamic) {
        KLOG_ERROR("session is a dynamic session, call kvox_out_get_next_chunk_dynamic function ");
        return KVOX_ERR_WRONG_STREAM_TYPE;
    }
    for (int i = 0; i < k_hand_out_tries; ++i) {
        poll_session();
        if (auto* chunk = static_cast<StaticChunk*>(m_chunk_mgr->get_next_avail_chunk(true))) {
            *data = chunk->m_payload;
            if (app_hdr)
                *app_hdr = chunk->m_app_hdr_addr;
            return KVOX_OK;
        }
    }
    return KVOX_ERR_NO_FREE_CHUNK;
}

kvox_status_t SessionTxMedia::getNextChunk(void** data, void** app_hdr,
                                           size_t chunk_size_in_strides, uint16_t** data_sizes,
                                           uint16_t** hdr_sizes) {
    std::lock_guard<std::mutex> lock(m_data_mutex);
    if (const kvox_status_t status = data_path_status(false); status != KVOX_OK)
        return status;
    if (!m_dynamic) {
        KLOG_ERROR("session is not a dynamic session, call kvox_out_get_next_chunk function");
        return KVOX_ERR_WRONG_STREAM_TYPE;
    }
    // The application writes that many sizes into the chunk's array of chunk-size entries.
    if (chunk_size_in_strides > m_chunk_mgr->get_chunk_size()) {
        KLOG_WARN(
            "chunk_size_in_strides = {} is bigger than kvox_buffer_attr.chunk_size_in_strides "
            "= {}",
            chunk_size_in_strides, m_chunk_mgr->get_chunk_size());
        return KVOX_ERR_BAD_PARAM_4;
    }
    // Every output is checked against the chunk before it leaves the free queue.
    StaticChunk* chunk = nullptr;
    for (int i = 0; i < k_hand_out_tries && !chunk; ++i) {
        poll_session();
        chunk = static_cast<StaticChunk*>(m_chunk_mgr->front_chunk_free());
    }
    if (!chunk)
        return KVOX_ERR_NO_FREE_CHUNK;
    UserHdrChunk* hdrs = chunk->get_user_hdrs();
    uint16_t* exposed = hdrs ? hdrs->m_exposed_sizes : nullptr;
    if (exposed && (!app_hdr || !hdr_sizes)) {
        KLOG_ERROR("usr_hdr_sizes_ptr cannot be NULL, since Kestavox allocate chunk header sizes "
                   "array");
        return app_hdr ? KVOX_ERR_BAD_PARAM_3 : KVOX_ERR_BAD_PARAM_MIX;
    }
    m_chunk_mgr->get_next_avail_chunk(true);
    chunk->update_chunk_size_in_strides(chunk_size_in_strides);
    *data = chunk->m_payload;
    *data_sizes = chunk->get_sizes();
    if (app_hdr) {
        *app_hdr = chunk->m_app_hdr_addr;
        if (hdr_sizes) {
            if (!exposed)
                KLOG_WARN("usr_hdr_sizes_ptr should be equal to NULL");
            *hdr_sizes = exposed;
        }
    }
    return KVOX_OK;
}

SessionTxMedia::frame_plan SessionTxMedia::plan_frame(uint64_t& time, uint64_t packets) {
    frame_plan plan;
    if (m_media_type == KVOX_MEDIA_ST2110_40)
        return plan; // no frames: every commit keeps its time
    const bool ptp = g_is_enable_ptp_hw_rt_clock;
    uint64_t counter = m_frame_counter;
    const bool first = counter == 0;
    if (first) {
        counter = static_cast<uint64_t>(std::floor(static_cast<double>(time) / m_fps + 1));
        plan.first_frame_counter = counter;
        plan.frame_start = true;
    }
    plan.starts_field = m_packets_committed % m_packets_per_field == 0;
    plan.ends_field = (m_packets_committed + packets) % m_packets_per_field == 0;
    if (!first) {
        if (plan.starts_field && m_retime_due && time != 0) {
            plan.frame_start = true; // re-timed by its commit time: its doorbell waits
        } else {
            // A field due for re-timing that comes without a time has nothing to wait for: it
            // follows the field before it, after the vertical gap that field left out for it.
            plan.leading_gap = plan.starts_field && m_gap_due;
            time = 0; // the chunk follows the one before it, paced by the send queue
        }
    }
    // A field followed by one re-timed by its commit time needs no gap after it: the next
    // doorbell waits instead. A commit carries one gap's dummies at most, so a field that
    // already took the gap before it passes its own on to the next field.
    const bool gaps = m_media_type != KVOX_MEDIA_ST2022_8;
    const bool retime_next = counter % m_fix_interval == 0 && !ptp;
    plan.retime_next = plan.ends_field && retime_next;
    plan.gap = plan.ends_field && gaps && !retime_next && !plan.leading_gap;
    plan.gap_left_out = plan.ends_field && gaps && (retime_next || plan.leading_gap);
    return plan;
}

uint16_t SessionTxMedia::take_gap_dummies(int i) {
    const double per_gap = m_dummies_per_gap[i];
    double whole = std::floor(per_gap);
    double remainder = per_gap - whole + m_gap_remainder[i];
    if (remainder >= 1) {
        const double carried = std::floor(remainder);
        whole += carried;
        remainder -= carried;
    }
    m_gap_remainder[i] = remainder;
    return static_cast<uint16_t>(std::min<double>(whole, std::numeric_limits<uint16_t>::max()));
}

bool SessionTxMedia::rings_have_room(const StaticChunk& chunk, uint64_t packets,
                                     const frame_plan& plan) {
    for (int i = 0; i < m_num_streams; ++i) {
        if (chunk.m_state[i] != Chunk::k_ready)
            continue;
        RingTX& ring = *m_rings[i];
        size_t needed = ring.wqes_needed(packets);
        if (plan.gap || plan.leading_gap) {
            // The gap's dummies advance the pacing like packets do, and one more may be
            // carried from the fractions of earlier gaps.
            const size_t dummies = static_cast<size_t>(m_dummies_per_gap[i]) + 1;
            needed = ring.wqes_needed(packets + dummies) + k_gap_reserve;
        }
        if (needed > ring.get_free_wqes())
            return false;
    }
    return true;
}

void SessionTxMedia::post_video(StaticChunk& chunk, uint64_t time, uint64_t packets,
                                const frame_plan& plan) {
    const bool ptp = g_is_enable_ptp_hw_rt_clock;
    if (plan.frame_start) {
        m_gap_remainder[0] = m_gap_remainder[1] = 0;
    }
    for (int i = 0; i < m_num_streams; ++i) {
        if (chunk.m_state[i] != Chunk::k_ready)
            continue;
        RingTX& ring = *m_rings[i];
        if (plan.frame_start && !ptp)
            ring.zero_accumulator();
        if (plan.leading_gap) {
            // The chunk's own completion, on its last packet, gives these WQEs back.
            if (const uint16_t ahead = take_gap_dummies(i); ahead > 0)
                ring.send_dummies(chunk, ahead, false);
        }
        size_t written = 0;
        const uint16_t dummies = plan.gap ? take_gap_dummies(i) : 0;
        if (dummies > 0) {
            written = ring.commit(chunk, time, packets, 0, false, false);
            // The gap's last dummy asks for the chunk's completion; should the dummies not fit
            // after all, one dummy from the reserve does, or every later completion would be
            // credited to the wrong chunk.
            if (written && ring.send_dummies(chunk, dummies, true) == 0)
                ring.send_completion_dummy(chunk);
        } else {
            written = ring.commit(chunk, time, packets, 0, true, false);
        }
        if (written) {
            chunk.m_state[i] = Chunk::k_posted;
            count_commit(packets, 1);
        }
    }
}

SessionTxMedia::audio_plan SessionTxMedia::plan_audio(uint64_t& time, uint64_t packets,
                                                      kvox_commit_flags_t flags) {
    audio_plan plan;
    uint64_t base = m_audio_time_base;
    uint64_t window = m_audio_window_end;
    if (base != 0) {
        time = 0;
    } else if (time != 0) {
        base = window = time;
    } else {
        KLOG_CRITICAL("no time base given to audio session, data will be sent immediately");
        base = window = time = clock_handler_now();
    }
    const bool ptp = g_is_enable_ptp_hw_rt_clock;
    const bool reset = (flags & KVOX_COMMIT_RESET_TIME_BASE) != 0;
    const uint64_t duration = uint64_t{m_ptime_us} * packets * 1000;
    if (base < window && (reset || base + duration >= window)) {
        // The window's last chunk: no pacing dummies after it, the next window is timed.
        plan.no_trailing_dummies = !ptp;
    } else if (base >= window && !ptp) {
        // A window starts: its first packet leaves at the time base, and its pacing starts
        // afresh, each packet then followed by the slots of one packet time. The accumulator's
        // seed would add a slot that the timed start already gives, every window.
        // A chunk that also ends its window is followed by a timed one: pacing dummies after
        // it would hold the next packet to this one's slots, and a doorbell that came late
        // would move every window after it by as much, never re-timed from the clock.
        window += m_audio_pace_interval;
        time = base;
        plan.restart_pacing = true;
        plan.no_trailing_dummies = reset || base + duration >= window;
    }
    plan.time_base = reset ? 0 : base + duration;
    plan.window_end = window;
    return plan;
}

bool SessionTxMedia::audio_rings_have_room(const StaticChunk& chunk, uint64_t packets) {
    const int extra = static_cast<int>(2 * (m_rate_factor - 1));
    for (int i = 0; i < m_num_streams; ++i)
        if (chunk.m_state[i] == Chunk::k_ready && !m_rings[i]->can_complete_send(packets, extra))
            return false;
    return true;
}

void SessionTxMedia::commit_audio_hybrid(StaticChunk& chunk, uint64_t time, uint64_t packets,
                                         const audio_plan& plan) {
    for (int i = 0; i < m_num_streams; ++i) {
        if (chunk.m_state[i] != Chunk::k_ready)
            continue;
        RingTX& ring = *m_rings[i];
        if (plan.restart_pacing)
            ring.zero_accumulator();
        if (ring.commit(chunk, time, packets, 0, true, plan.no_trailing_dummies)) {
            chunk.m_state[i] = Chunk::k_posted;
            count_commit(packets, 1);
        }
    }
}

void SessionTxMedia::schedule_doorbell(uint64_t time) {
    const bool own = g_disable_video_grouping || m_frame_period <= 0 ||
                     m_media_type == KVOX_MEDIA_ST2110_30_31 ||
                     m_media_type == KVOX_MEDIA_ST2110_40;
    SessionCollection<SessionTX>* registry = g_p_tx_session_collection.load();
    if (own || !registry) {
        register_own_timer(time);
        return;
    }
    try {
        if (!registry->register_timer(m_frame_period, time)) {
            KLOG_ERROR("no group timer for the doorbell of stream {} at {}: ringing it now",
                       m_stream_id, time);
            do_db();
        }
    } catch (const std::out_of_range&) {
        // The chunk is posted: its doorbell must not wait for a timer that never comes.
        do_db();
        throw;
    }
}

kvox_status_t SessionTxMedia::commit(uint64_t& time, kvox_commit_flags_t flags) {
    std::lock_guard<std::mutex> lock(m_data_mutex);
    if (const kvox_status_t status = data_path_status(true); status != KVOX_OK)
        return status;
    poll_session();
    auto* chunk = static_cast<StaticChunk*>(m_chunk_mgr->front_chunk_to_send());
    if (!chunk) {
        KLOG_DEBUG("no available chunk to send user must get_next_chunk");
        return KVOX_ERR_NO_CHUNK_TO_SEND;
    }
    if (m_dynamic) {
        if (const kvox_status_t st = chunk->update_chunk_sizes(); st != KVOX_OK) {
            KLOG_WARN("update_chunk_sizes failed! st={}", st);
            return st;
        }
    }
    const uint64_t packets = chunk->m_packets_in_use;
    if (packets == 0) {
        // Nothing to send can never be sent: the chunk stays with the application.
        KLOG_ERROR("stream {}: the chunk to commit has no packet (its first size is 0)",
                   m_stream_id);
        return KVOX_ERR_BAD_PARAM_MIX;
    }
    // The headers are copied at every commit: the application may have rewritten them since
    // a commit that found no room.
    if (UserHdrChunk* hdrs = chunk->get_user_hdrs())
        hdrs->m_copied = false;
    chunk->copy_usr_hdr_to_net_sge();

    const bool audio = m_media_type == KVOX_MEDIA_ST2110_30_31;
    // What the commit does is decided once, however many rounds it takes to find room.
    audio_plan aplan;
    frame_plan fplan;
    if (audio)
        aplan = plan_audio(time, packets, flags);
    else
        fplan = plan_frame(time, packets);

    bool posted = false;
    for (int round = 0; round < k_commit_rounds && !posted; ++round) {
        // Every ring takes the chunk or none does: a chunk half posted could not be cancelled.
        if (audio ? audio_rings_have_room(*chunk, packets)
                  : rings_have_room(*chunk, packets, fplan)) {
            if (audio)
                commit_audio_hybrid(*chunk, time, packets, aplan);
            else
                post_video(*chunk, time, packets, fplan);
            posted = true;
        } else {
            poll_session();
        }
    }
    if (!posted)
        return KVOX_ERR_SEND_QUEUE_FULL;

    if (audio) {
        m_audio_time_base = aplan.time_base;
        m_audio_window_end = aplan.window_end;
    } else {
        if (fplan.first_frame_counter != 0)
            m_frame_counter = fplan.first_frame_counter;
        if (fplan.starts_field)
            m_retime_due = m_gap_due = false;
        if (fplan.ends_field) {
            m_retime_due = fplan.retime_next;
            m_gap_due = fplan.gap_left_out;
        }
    }
    if (m_packets_committed % m_packets_per_frame == 0) {
        ++m_frame_counter;
        m_packets_committed = packets;
    } else {
        m_packets_committed += packets;
    }
    if (UserHdrChunk* hdrs = chunk->get_user_hdrs())
        hdrs->m_copied = false;
    m_chunk_mgr->cycle_user_to_poll_q();
    if (time != 0)
        schedule_doorbell(time);
    store_queue_sizes();
    poll_session();
    return KVOX_OK;
}

kvox_status_t SessionTxMedia::skip_chunks(size_t n) {
    std::lock_guard<std::mutex> lock(m_data_mutex);
    if (const kvox_status_t status = data_path_status(false); status != KVOX_OK)
        return status;
    if (m_chunk_mgr->user_count() > 0 && m_chunk_mgr->cancel_all_unsent_chunks() != 0) {
        KLOG_ERROR("Failed cancel unsent chunks");
        return KVOX_ERR_INTERNAL;
    }
    const uint64_t k = m_chunks_num ? n % m_chunks_num : 0;
    while (k > 0 && k >= m_chunk_mgr->free_count()) {
        // Staged chunks rejoin the free queue when the chunk before them completes: with
        // nothing in flight they would wait for ever.
        if (m_chunk_mgr->poll_count() == 0 || !poll_session())
            return KVOX_ERR_NO_FREE_CHUNK;
    }
    m_chunk_mgr->skip_chunks_in_free_q(k);
    restart_frames();
    return KVOX_OK;
}

void SessionTxMedia::restart_timing() {
    restart_frames();
    m_audio_time_base = 0;
    m_audio_window_end = 0;
}

void SessionTxMedia::restart_frames() {
    m_packets_committed = 0;
    m_frame_counter = 0;
    m_retime_due = m_gap_due = false;
    for (int i = 0; i < m_num_streams; ++i)
        m_rings[i]->zero_accumulator();
    m_gap_remainder[0] = m_gap_remainder[1] = 0;
}

kvox_status_t SessionTxMedia::get_source_address(int media_block, sockaddr_in& out) const {
    const auto it = m_block_to_stream.find(media_block);
    if (it == m_block_to_stream.end()) {
        KLOG_ERROR("No stream created for SDP media block index {}", media_block);
        return KVOX_ERR_BAD_PARAM_1;
    }
    return SessionTX::get_source_address(it->second, out);
}

kvox_status_t SessionTxMedia::get_destination_address(int media_block, sockaddr_in& out) const {
    const auto it = m_block_to_stream.find(media_block);
    if (it == m_block_to_stream.end()) {
        KLOG_ERROR("No stream created for SDP media block index {}", media_block);
        return KVOX_ERR_BAD_PARAM_1;
    }
    return SessionTX::get_destination_address(it->second, out);
}

} // namespace kestavox
