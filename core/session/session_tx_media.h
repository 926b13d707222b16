#pragma once

#include <cstdint>
#include <unordered_map>

#include <kestavox.h>

#include "core/session/session_tx.h"
#include "sdp/media_attribute.h"

namespace kestavox {

class SdpExtractor;
class StaticChunk;
struct stat_session_start;

// The transmit session of an SDP-described media stream (ST 2110-20/-22/-30/-31/-40,
// ST 2022-6/-8) with one or two redundant SDP streams. Chunks are cut from the application's
// memory blocks (or the library's); a commit posts a chunk on every ring with the pacing of a
// video frame (per-packet dummies, dummies in the vertical blanking gap, periodic re-timing)
// or of an audio stream (a time base and send windows).
class SessionTxMedia : public SessionTX {
public:
    // Runs the whole set-up; its status is kept (get_init_status).
    SessionTxMedia(kvox_out_stream_params* params, int stream_id);
    ~SessionTxMedia() override;

    kvox_status_t getNextChunk(void** data, void** app_hdr) override;
    kvox_status_t getNextChunk(void** data, void** app_hdr, size_t chunk_size_in_strides,
                               uint16_t** data_sizes, uint16_t** hdr_sizes) override;
    kvox_status_t commit(uint64_t& time, kvox_commit_flags_t flags) override;
    kvox_status_t skip_chunks(size_t n) override;
    kvox_status_t change_rate(kvox_out_rate_attr*) override { return KVOX_ERR_NOT_IMPLEMENTED; }
    // By SDP media block index: 51 when no stream of the session serves that block.
    kvox_status_t get_source_address(int media_block, sockaddr_in& out) const override;
    kvox_status_t get_destination_address(int media_block, sockaddr_in& out) const override;

    kv_media_type get_media_type() const { return m_media_type; }
    uint32_t get_packets_per_frame() const { return m_packets_per_frame; }
    uint32_t get_packets_per_field() const { return m_packets_per_field; }
    uint32_t get_fix_interval() const { return m_fix_interval; }
    double get_dummies_per_gap(int stream) const { return m_dummies_per_gap[stream]; }
    bool is_dynamic() const { return m_dynamic; }
    uint64_t get_frame_counter() const { return m_frame_counter; }

    // False with the PTP clock on a 2160-line (or taller) stream, whose firmware bursts take
    // the whole CMAX.
    static bool is_limit_max_burst_to_half_cmax(bool rt_clock, uint16_t height);

protected:
    // The next commit behaves as the session's first: a new frame count, a new audio time base.
    void restart_timing() override;

private:
    // The next video commit behaves as the session's first (the audio time base stays).
    void restart_frames();

    // What one commit does, decided once per call.
    struct frame_plan {
        bool frame_start = false; // re-timed: accumulators to 0, gap remainders cleared
        bool starts_field = false;
        bool ends_field = false;
        bool gap = false;          // the vertical gap's dummies follow the chunk
        bool leading_gap = false;  // the gap the field before left out goes ahead of the chunk
        bool retime_next = false;  // the next field is re-timed when it comes with a time
        bool gap_left_out = false; // the field's gap is left to the next field's start
        uint64_t first_frame_counter = 0; // non-zero: the seed of a session's first commit
    };
    // What an audio commit does, decided once per call.
    struct audio_plan {
        uint64_t time_base = 0;
        uint64_t window_end = 0;
        bool restart_pacing = false; // re-timed: the accumulators start from 0
        bool no_trailing_dummies = false;
    };

    kvox_status_t session_tx_initialization(kvox_out_stream_params* params);
    kvox_status_t check_buffer(const kvox_buffer_attr& attr);
    kvox_status_t scan_blocks(const kvox_buffer_attr& attr);
    kvox_status_t set_packets_per_frame(const SdpExtractor& sdp, uint32_t packets_per_frame);
    kvox_status_t compare_streams(const SdpExtractor& sdp) const;
    kvox_status_t set_frame_rate(const SdpExtractor& sdp);
    kvox_status_t create_stream(const SdpExtractor& sdp, const kvox_out_stream_params& params,
                                int i);
    kvox_status_t check_chunk_fits_rings(const kvox_buffer_attr& attr);
    void config_stat_start_by_sdp(stat_session_start* start, const SdpExtractor& sdp, int stream);

    // With the data lock held.
    kvox_status_t take_free_chunk(StaticChunk*& chunk);
    frame_plan plan_frame(uint64_t& time, uint64_t packets);
    audio_plan plan_audio(uint64_t& time, uint64_t packets, kvox_commit_flags_t flags);
    // Whether every ring not yet posted can take the request now.
    bool rings_have_room(const StaticChunk& chunk, uint64_t packets, const frame_plan& plan);
    bool audio_rings_have_room(const StaticChunk& chunk, uint64_t packets);
    // Posts the chunk on every ring not yet posted; rings_have_room said they take it.
    void post_video(StaticChunk& chunk, uint64_t time, uint64_t packets, const frame_plan& plan);
    void commit_audio_hybrid(StaticChunk& chunk, uint64_t time, uint64_t packets,
                             const audio_plan& plan);
    // Gap dummies of ring `i` for this field, with the fractional remainder carried over.
    uint16_t take_gap_dummies(int i);
    void schedule_doorbell(uint64_t time);

    smpte_2110_tp m_tp = SMPTE_2110_TP_NONE;
    kv_media_type m_media_type = KVOX_MEDIA_NONE;
    uint64_t m_audio_window_end = 0;
    uint64_t m_audio_pace_interval = 0;
    uint32_t m_packets_per_frame = 0;
    uint32_t m_packets_per_field = 0;
    uint64_t m_packets_committed = 0;
    uint32_t m_ptime_us = 0;
    uint32_t m_fix_interval = 1;
    double m_fps = 0;
    uint64_t m_frame_counter = 0;
    // Set by a field's last chunk for the next field's first: it may be re-timed by its commit
    // time, and the gap left out for that is still to be sent when it is not.
    bool m_retime_due = false;
    bool m_gap_due = false;
    double m_dummies_per_gap[k_max_streams] = {};
    double m_gap_remainder[k_max_streams] = {};
    bool m_dynamic = false;
    std::unordered_map<int, int> m_block_to_stream;

    // Set-up values the streams share.
    double m_pps = 0;
    double m_ractive = 1;
    uint64_t m_total_packets = 0;
    uint32_t m_min_packet_size = UINT16_MAX;
    uint32_t m_max_packet_size = 0;
    uint64_t m_min_packet_block = 0, m_min_packet_index = 0;
    uint16_t m_max_app_hdr = 0;
    uint16_t m_height = 0;
    uint32_t m_signal = SMPTE_2110_SIGNAL_PROGRESSIVE;
};

} // namespace kestavox
