// Set-up of a media transmit session: the SDP's streams, the packet timing ST 2110-21 asks of
// them, one send ring per stream and the chunks over the application's memory blocks.
#include "core/session/session_tx_media.h"

#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "core/kestavox_envs.h"
#include "core/session/media_timing.h"
#include "core/tx/chunk_mgr.h"
#include "core/tx/rate_calculator.h"
#include "core/tx/ring_tx.h"
#include "core/tx/tx_adapter_models.h"
#include "sdp/sdp_extractor.h"
#include "utils/logger/kesta_logger.h"
#include "utils/os_helpers.h"

namespace kestavox {

namespace {

// Audio packet times the pacing is built for (ST 2110-30 conformance levels: 1 ms, 125 us;
// 250 us as well); others are sent, with a warning.
constexpr double k_audio_ptimes_us[] = {125, 250, 1000};
// Because m_ptime_us is a whole number of microseconds, this tolerance makes the check below an
// exact match against one of the listed packet times.
constexpr double k_ptime_tolerance_us = 0.01;
// WQEs kept free beyond a gap chunk's own, so that its completion can always be asked for.
constexpr int k_gap_reserve = 5;
// The audio commit's room beyond its packets: 2 x (rate factor - 1).
constexpr double k_audio_rate_factor = 3;
// With a rate factor of 3 this is 4. It must equal the extra room audio_rings_have_room asks of a
// ring at commit time (2 x (m_rate_factor - 1)), so that a chunk accepted at set-up can always be
// posted.
constexpr int k_audio_reserve = static_cast<int>(2 * (k_audio_rate_factor - 1));
// RTP header bytes of an audio packet (RFC 3550 5.1).
constexpr int k_rtp_header = 12;

// True when a * b fits in 64 bits, with the product written to out; on overflow it returns false
// and out holds the wrapped value, which callers must not use.
bool mul_fits(uint64_t a, uint64_t b, uint64_t& out) {
    return !__builtin_mul_overflow(a, b, &out);
}

} // namespace

// With this true, create_stream passes a CMAX divisor of 2 to the timing computation. Only the PTP
// clock together with a height of 2160 or more gives false and a divisor of 1.
bool SessionTxMedia::is_limit_max_burst_to_half_cmax(bool rt_clock, uint16_t height) {
    return !(rt_clock && height >= 2160);
}

SessionTxMedia::SessionTxMedia(kvox_out_stream_params* params, int stream_id)
    : SessionTX(stream_id) {
    // Nothing here catches exceptions, so an SDP that SdpExtractor rejects makes the constructor
    // itself throw. Every other failure is kept as the status.
    m_init_status = session_tx_initialization(params);
}

void SessionTxMedia::config_stat_start_by_sdp(stat_session_start* start, const SdpExtractor& sdp,
                                              int stream) {
    const kv_media_type type = sdp.get_media_type(stream);
    start->media_type = static_cast<uint16_t>(type);
    // A negative clock rate from the SDP is recorded as 0 rather than wrapping to a huge unsigned
    // value.
    start->clock_rate = static_cast<uint32_t>(std::max(sdp.get_clock_rate(stream), 0));
    if (type == KVOX_MEDIA_ST2110_20 || type == KVOX_MEDIA_ST2110_22) {
        start->height = sdp.get_height(stream);
        start->width = sdp.get_width(stream);
        start->scan = static_cast<uint16_t>(sdp.get_signal(stream));
    }
    if (is_video_kind(type))
        start->frame_rate = static_cast<float>(sdp.get_fps(stream));
    if (type == KVOX_MEDIA_ST2110_30_31) {
        start->bit_depth = static_cast<uint16_t>(std::max(sdp.get_audio_bit_depth(stream), 0));
        start->channels = static_cast<uint16_t>(std::max(sdp.get_audio_channels_num(stream), 0));
        start->ptime_ms = static_cast<float>(sdp.get_ptime(stream));
    }
}

// Only the first memory block's header pointer is checked against a zero header stride. A zero
// data stride is refused because every packet's size must fit within its stride.
kvox_status_t SessionTxMedia::check_buffer(const kvox_buffer_attr& attr) {
    if (!attr.mem_block_array) {
        KLOG_CRITICAL("mem_block_array ptr is NULL");
        return KVOX_ERR_BAD_PARAM_2;
    }
    if (attr.app_hdr_stride_size == 0 && attr.mem_block_array_len > 0 &&
        attr.mem_block_array[0].app_hdr_ptr) {
        KLOG_CRITICAL("app_hdr_stride_size is zero and buffer_attr->mem_block_array->app_hdr_ptr "
                      "isn't NULL");
        return KVOX_ERR_BAD_PARAM_2;
    }
    if (attr.data_stride_size == 0) {
        KLOG_CRITICAL("data_stride_size can't be zero");
        return KVOX_ERR_BAD_PARAM_2;
    }
    return KVOX_OK;
}

kvox_status_t SessionTxMedia::set_packets_per_frame(const SdpExtractor& sdp,
                                                    uint32_t packets_per_frame) {
    // Both counts start at the caller's value; each media type then overrides them, and the zero
    // check at the end covers every type.
    m_packets_per_frame = m_packets_per_field = packets_per_frame;
    m_height = sdp.get_height(0);
    m_signal = sdp.get_signal(0);
    switch (m_media_type) {
    case KVOX_MEDIA_ST2110_30_31: {
        const double ptime_ms = sdp.get_ptime(0);
        // The SDP gives ptime in milliseconds, so 0.125 becomes 125 us. A zero or negative ptime
        // is refused before it could divide by zero below.
        m_ptime_us = ptime_ms > 0 ? static_cast<uint32_t>(ptime_ms * 1000) : 0;
        if (m_ptime_us == 0) {
            KLOG_ERROR("got bad ptime {}", ptime_ms);
            return KVOX_ERR_BAD_PARAM_3;
        }
        // For audio a "frame" is one second of packets: 1000 us gives 1000 and 125 us gives 8000.
        // m_pps later takes this value directly.
        m_packets_per_frame = m_packets_per_field = static_cast<uint32_t>(1e6 / m_ptime_us);
        return KVOX_OK;
    }
    case KVOX_MEDIA_ST2110_20:
    case KVOX_MEDIA_ST2110_22:
        if (m_signal != SMPTE_2110_SIGNAL_PROGRESSIVE) {
            // Both fields must hold the same packets, or every field boundary drifts.
            if (packets_per_frame % 2 != 0) {
                KLOG_ERROR("interlaced stream with an odd number of packets per frame {}",
                           packets_per_frame);
                return KVOX_ERR_BAD_PARAM_4;
            }
            // For example, 4320 packets per interlaced frame give 2160 per field. commit checks
            // field boundaries with m_packets_committed % m_packets_per_field.
            m_packets_per_field = packets_per_frame / 2;
        }
        break;
    case KVOX_MEDIA_ST2110_40:
        // An ancillary stream with no count gets one packet per frame. Other types with a zero
        // count fail the check below.
        if (packets_per_frame == 0) {
            KLOG_DEBUG("setting default packets per frame for ancillary session: 1");
            m_packets_per_frame = m_packets_per_field = 1;
        }
        break;
    default:
        break;
    }
    if (m_packets_per_frame == 0 || m_packets_per_field == 0) {
        KLOG_CRITICAL("packets per frame / packets per frame per field is zero");
        return KVOX_ERR_BAD_PARAM_4;
    }
    return KVOX_OK;
}

kvox_status_t SessionTxMedia::compare_streams(const SdpExtractor& sdp) const {
    // Redundant streams must agree on what shapes the pacing: frame rate (and height for ST
    // 2110-20/-22) for video, and packet time, bit depth and channel count for audio. A single
    // stream, or any other type, passes.
    if (m_num_streams != 2)
        return KVOX_OK;
    bool same = true;
    switch (m_media_type) {
    case KVOX_MEDIA_ST2110_20:
    case KVOX_MEDIA_ST2110_22:
        same = sdp.get_fps(0) == sdp.get_fps(1) && sdp.get_height(0) == sdp.get_height(1);
        break;
    case KVOX_MEDIA_ST2022_6:
    case KVOX_MEDIA_ST2022_8:
        same = sdp.get_fps(0) == sdp.get_fps(1);
        break;
    case KVOX_MEDIA_ST2110_30_31:
        same = sdp.get_ptime(0) == sdp.get_ptime(1) &&
               sdp.get_audio_bit_depth(0) == sdp.get_audio_bit_depth(1) &&
               sdp.get_audio_channels_num(0) == sdp.get_audio_channels_num(1);
        break;
    default:
        break;
    }
    if (!same) {
        KLOG_ERROR("media streams in sdp have different attributes");
        return KVOX_ERR_BAD_PARAM_1;
    }
    return KVOX_OK;
}

kvox_status_t SessionTxMedia::scan_blocks(const kvox_buffer_attr& attr) {
    const bool app_hdrs = attr.app_hdr_stride_size != 0;
    const uint64_t chunk = attr.chunk_size_in_strides;
    // Per-packet bytes are the data stride plus the header stride, used only to prove that a
    // block's total size fits 64 bits.
    uint64_t packet_bytes = 0; // the largest stride of one packet, for the overflow checks
    packet_bytes = uint64_t{attr.data_stride_size} + attr.app_hdr_stride_size;
    // A dynamic session's sizes arrive only at commit. Without per-packet header sizes, the header
    // stride is taken as the largest header the rings must allow for.
    m_max_app_hdr =
        (m_dynamic && !attr.mem_block_array[0].app_hdr_size_arr) ? attr.app_hdr_stride_size : 0;
    for (uint64_t b = 0; b < attr.mem_block_array_len; ++b) {
        const kvox_mem_block& block = attr.mem_block_array[b];
        uint64_t packets = 0, bytes = 0;
        // Sizes that wrap 64 bits would make a small allocation that the chunks overrun.
        if (!mul_fits(chunk, block.chunks_num, packets) ||
            !mul_fits(packets, packet_bytes, bytes) ||
            __builtin_add_overflow(m_total_packets, packets, &m_total_packets)) {
            KLOG_ERROR("block {} of {} chunks of {} packets is larger than memory can be", b,
                       block.chunks_num, chunk);
            return KVOX_ERR_BAD_PARAM_1;
        }
        // Dynamic blocks have no size array to scan; their per-packet limits are checked by the
        // chunks at commit.
        if (m_dynamic)
            continue;
        KLOG_DEBUG("processing block {} with {} packets", b, packets);
        if (!block.data_size_arr) {
            KLOG_CRITICAL("buffer_attr->mem_block_array->data_size_arr");
            return KVOX_ERR_BAD_PARAM_2;
        }
        const bool hdr_sizes = app_hdrs && block.app_hdr_size_arr;
        if (hdr_sizes)
            KLOG_DEBUG("processing application header");
        else
            KLOG_DEBUG("processing application data");
        // data_size_arr, and app_hdr_size_arr when given, must hold one entry for each of the
        // block's packets.
        for (uint64_t k = 0; k < packets; ++k) {
            const uint16_t payload = block.data_size_arr[k];
            // A size beyond its stride would send the next packet's bytes; the chunk would
            // be refused at every commit.
            if (payload > attr.data_stride_size) {
                KLOG_CRITICAL("size {} in block {} index {} is larger than data_stride_size {}",
                              payload, b, k, attr.data_stride_size);
                return KVOX_ERR_BAD_PARAM_2;
            }
            uint32_t size = payload;
            if (hdr_sizes) {
                const uint16_t hdr = block.app_hdr_size_arr[k];
                if (hdr > attr.app_hdr_stride_size) {
                    KLOG_CRITICAL("header size {} in block {} index {} is larger than "
                                  "app_hdr_stride_size {}",
                                  hdr, b, k, attr.app_hdr_stride_size);
                    return KVOX_ERR_BAD_PARAM_2;
                }
                // A zero payload is a padding entry and is excluded from the minimum and maximum.
                // This happens even when its header size is non-zero, but only after that size has
                // passed its own stride check.
                if (payload == 0) {
                    KLOG_DEBUG("found 0 in data arr in block {} index {}", b, k);
                    continue;
                }
                // A packet that carries data must carry a header when header sizes are given.
                if (hdr == 0) {
                    KLOG_CRITICAL("found illegal 0 in app_hdr arr in block {} index {}", b, k);
                    return KVOX_ERR_BAD_PARAM_2;
                }
                size += hdr;
                m_max_app_hdr = std::max(m_max_app_hdr, hdr);
            }
            if (payload == 0)
                continue;
            // The smallest packet's block and index are kept for the error in create_stream that
            // asks for a zero-padded last packet.
            if (size < m_min_packet_size) {
                m_min_packet_size = size;
                m_min_packet_block = b;
                m_min_packet_index = k;
            }
            m_max_packet_size = std::max(m_max_packet_size, size);
        }
    }
    // Zero chunks, or zero strides per chunk, over all blocks leave nothing to send and nothing to
    // size the rings by.
    if (m_total_packets == 0) {
        KLOG_ERROR("no strides defined! check chunks num");
        return KVOX_ERR_BAD_PARAM_1;
    }
    return KVOX_OK;
}

kvox_status_t SessionTxMedia::set_frame_rate(const SdpExtractor& sdp) {
    // Audio and ancillary sessions keep m_fps at 0; audio sets m_pps from its packet time after
    // this returns.
    if (!is_video_kind(m_media_type))
        return KVOX_OK;
    m_fps = sdp.get_fps(0);
    if (m_fps == 0) {
        KLOG_ERROR("Kestavox always requires the frame rate in the SDP's video media block");
        return KVOX_ERR_BAD_PARAM_1;
    }
    // Catches negative values and NaN, which the zero test above lets through.
    if (!(m_fps > 0)) {
        KLOG_ERROR("invalid fps in sdp");
        return KVOX_ERR_BAD_PARAM_1;
    }
    m_tp = sdp.get_type(0);
    // The pace interval is converted to seconds and multiplied by the frame rate, giving the
    // number of frames between re-timings. For example, an interval of 1,000,000 at 50 fps gives
    // 50 frames.
    const double frames =
        static_cast<double>(KestaVoxEnvs::video_pace_interval_default) * 1000 * m_fps / 1e9;
    // A result below one frame, or too large for 32 bits, falls back to the frame rate rounded
    // down.
    m_fix_interval = frames >= 1 && frames < UINT32_MAX ? static_cast<uint32_t>(frames) : 0;
    if (m_fix_interval == 0) {
        // Re-timed every frame at the very least: a stream slower than one frame per second
        // would otherwise take a remainder by 0.
        m_fix_interval = static_cast<uint32_t>(std::max(std::floor(m_fps), 1.0));
        KLOG_WARN("user gave invalid value for {} using default {}",
                  KestaVoxEnvs::video_pace_interval, m_fix_interval);
    }
    KLOG_DEBUG("fix intv is every {} frames", m_fix_interval);
    // For example, 4320 packets per frame at 50 fps give 216,000 packets per second, the rate the
    // ring's RateCalculator paces to.
    m_pps = m_packets_per_frame * m_fps;
    if (!(m_pps > 0)) {
        KLOG_ERROR("invalid packets_per_frame");
        return KVOX_ERR_BAD_PARAM_3;
    }
    return KVOX_OK;
}

kvox_status_t SessionTxMedia::create_stream(const SdpExtractor& sdp,
                                            const kvox_out_stream_params& params, int i) {
    const char* dst_ip = sdp.get_dst_ip(i);
    const char* src_ip = sdp.get_src_ip(i);
    const uint16_t dst_port = sdp.get_dst_port(i);
    // A missing or empty address, or port 0, leaves the ring with no destination or source to
    // bind.
    if (!dst_ip || !*dst_ip || !src_ip || !*src_ip || dst_port == 0) {
        KLOG_ERROR("bad SDP connection parameters");
        return KVOX_ERR_BAD_PARAM_1;
    }
    const int net_len = get_network_header_length(src_ip);
    if (net_len < 0) {
        KLOG_ERROR("failed finding network length");
        return KVOX_ERR_INTERNAL;
    }
    // The largest packet must leave the adapter whole: a longer frame stops the send queue.
    if (!m_dynamic && m_max_packet_size + uint64_t(net_len) > k_max_frame_bytes) {
        KLOG_CRITICAL("packets of {} bytes with their {}-byte network header are larger than a "
                      "{}-byte frame",
                      m_max_packet_size, net_len, k_max_frame_bytes);
        return KVOX_ERR_BAD_PARAM_2;
    }

    media_timing_input in;
    in.type = m_media_type;
    in.tp = sdp.get_type(i);
    in.signal = sdp.get_signal(i);
    in.height = sdp.get_height(i);
    in.fps = m_fps;
    in.pps = m_pps;
    in.packets_per_frame = m_packets_per_frame;
    in.ptime_us = m_ptime_us;
    in.clock_rate = sdp.get_clock_rate(i);
    // See is_limit_max_burst_to_half_cmax: the divisor halves the burst limit that the timing
    // computation derives.
    in.cmax_divisor =
        is_limit_max_burst_to_half_cmax(g_is_enable_ptp_hw_rt_clock, in.height) ? 2 : 1;
    if (!kestavox_getenv(KestaVoxEnvs::bursts).empty()) {
        int bursts = 0;
        // A value outside the allowed range or unparsable is only warned about; the computed burst
        // size then applies.
        if (kestavox_get_env_int(KestaVoxEnvs::bursts, bursts, 0, KestaVoxEnvs::bursts_range))
            in.requested_cmax = bursts;
        else
            KLOG_WARN("failed parsing data from {} using default error is {}", KestaVoxEnvs::bursts,
                      bursts);
    }
    // A CMAX in the SDP always wins over the environment, and it is recorded in the start
    // statistics.
    if (const int cmax = sdp.get_cmax(i); cmax > 0) {
        if (in.requested_cmax > 0)
            KLOG_INFO("Ignoring Bursts Env variable: {}, because of provided SDP's CMAX value: {}.",
                      in.requested_cmax, cmax);
        in.requested_cmax = cmax;
        stat_start().cmax = static_cast<uint16_t>(cmax);
    }
    in.dash6_adj = KestaVoxEnvs::read_dash_6_adj();
    if (m_media_type == KVOX_MEDIA_ST2110_20 && in.tp != SMPTE_2110_TP_TPN) {
        KLOG_ERROR("For ST2110-20 streams only TP=2110TPN is supported");
        return KVOX_ERR_BAD_PARAM_1;
    }
    if (m_media_type == KVOX_MEDIA_ST2022_8 && !g_is_enable_ptp_hw_rt_clock) {
        KLOG_ERROR("ST2022-08 video streams are supported only with RTC");
        return KVOX_ERR_NOT_SUPPORTED;
    }

    media_timing timing;
    if (const kvox_status_t ret = compute_media_timing(in, timing); ret != KVOX_OK)
        return ret;
    m_ractive = timing.ractive;
    // schedule_doorbell groups sessions by this key, so streams whose frame periods share it share
    // one doorbell timer.
    m_frame_period = timing.period_key;
    uint32_t packet_size = m_min_packet_size;
    if (m_media_type == KVOX_MEDIA_ST2110_30_31) {
        // Audio pacing counts network headers only, so the wire packet below equals net_len. The
        // payload size is only compared against the SDP for a warning.
        packet_size = 0; // audio pacing counts network headers only
        const int depth = sdp.get_audio_bit_depth(i), channels = sdp.get_audio_channels_num(i);
        // For example, 48 kHz, 1000 us, 24 bits and 2 channels give 48 samples and an expected 24
        // * 2 * 48 / 8 + 12 = 300 bytes. UINT16_MAX is the untouched minimum when no packet size
        // was scanned.
        const int samples = static_cast<int>(sdp.get_clock_rate(i) / 1000.0 * m_ptime_us / 1000.0);
        const int expected = depth * channels * samples / 8 + k_rtp_header;
        if (m_min_packet_size != 0 && m_min_packet_size != UINT16_MAX &&
            static_cast<int>(m_min_packet_size) != expected)
            KLOG_WARN("packet size given by user is different the one calculated from the SDP "
                      "file, got size {} but calculated size {} with ptime {}",
                      m_min_packet_size, expected, m_ptime_us);
        bool supported = false;
        for (double p : k_audio_ptimes_us)
            supported |= std::fabs(m_ptime_us - p) < k_ptime_tolerance_us;
        if (!supported)
            KLOG_WARN("ptime {} is currently not supported, accuracy cannot be guaranteed",
                      m_ptime_us);
        m_audio_pace_interval = KestaVoxEnvs::read_audio_pace_interval_ns();
        // Audio pacing runs at three times the packet rate. audio_rings_have_room turns this
        // factor into 2 * (3 - 1) = 4 WQEs of extra room.
        m_rate_factor = k_audio_rate_factor;
    }
    const bool burst_types = m_media_type == KVOX_MEDIA_ST2110_20 ||
                             m_media_type == KVOX_MEDIA_ST2022_6 ||
                             m_media_type == KVOX_MEDIA_ST2022_8;
    // A burst must be able to carry the largest packet at the smallest packet's slot size. For
    // example, burst 4 with packets of 300 and 1300 bytes gives 1200 < 1300 and is refused.
    if (burst_types && timing.burst > 1 &&
        uint64_t{timing.burst} * m_min_packet_size < m_max_packet_size) {
        KLOG_ERROR("Invalid packet size {}, buffer_attr->mem_block_array[{}].data_size_arr[{}]. "
                   "In case burst size ({}) is bigger than 1, last packet in frame MUST be zero "
                   "padded",
                   m_min_packet_size, m_min_packet_block, m_min_packet_index, timing.burst);
        return KVOX_ERR_NOT_SUPPORTED;
    }

    const uint32_t wire_packet = static_cast<uint32_t>(net_len) + packet_size;
    const uint32_t burst_bytes = timing.burst * wire_packet;
    std::shared_ptr<RateCalculator> calc;
    try {
        // The third argument is one burst's duration in nanoseconds (burst packets times TRS in
        // seconds).
        calc = std::make_shared<RateCalculator>(
            m_pps, m_rate_factor, timing.burst * timing.trs_s * 1e9, burst_bytes, timing.ractive,
            static_cast<int>(timing.burst), wire_packet);
    } catch (const std::bad_alloc&) {
        KLOG_ERROR("No memory for RateCalculator!");
        return KVOX_ERR_NO_MEMORY;
    }

    const kvox_buffer_attr& attr = *params.buffer_attr;
    base_tx_ring_param base;
    base.num_of_strides = m_total_packets;
    base.stream_index = static_cast<uint32_t>(i);
    base.max_usr_hdr = m_max_app_hdr;
    base.ttl = sdp.get_ttl(i);
    base.has_app_hdr = attr.app_hdr_stride_size != 0;
    base.mp_wqe = m_media_type == KVOX_MEDIA_ST2110_20 && m_mp_wqe;
    derived_tx_ring_param derived;
    derived.rate_calc = calc;
    derived.source_ip = src_ip;
    derived.destination_ip = dst_ip;
    // A port array shorter than the stream count gives the later streams port 0.
    derived.source_port =
        (params.source_port_arr && static_cast<uint64_t>(i) < params.source_port_arr_len)
            ? params.source_port_arr[i]
            : 0;
    derived.destination_port = dst_port;
    derived.qos = *params.qos;
    derived.typical_packet_size = wire_packet;
    derived.burst_bytes = burst_bytes;

    m_rings[i].reset(getTXRing(base, derived));
    // Initialisation gets its stride and typical packet size from here; a failing ring ends set-up
    // with its status.
    const kvox_status_t ret = m_rings[i]->init(ring_stats(i), attr.data_stride_size, wire_packet);
    if (ret != KVOX_OK) {
        KLOG_CRITICAL("Ring {} wasn't initialized!", i);
        return ret;
    }
    // get_source_address and get_destination_address translate an SDP media block index into this
    // stream index.
    m_block_to_stream[sdp.attr_index_to_media_block_index(i)] = i;
    stat_stop().memory += m_rings[i]->get_mem_obtained();
    return KVOX_OK;
}

kvox_status_t SessionTxMedia::check_chunk_fits_rings(const kvox_buffer_attr& attr) {
    const uint64_t chunk = attr.chunk_size_in_strides;
    for (int i = 0; i < m_num_streams; ++i) {
        RingTX& ring = *m_rings[i];
        // Worst case per ring: the chunk's packets plus, for video with gaps, the whole gap's
        // dummies and one carried from the fractions. For example, 16 packets with 37.6 dummies
        // per gap make 16 + 37 + 1 = 54 steps.
        uint64_t steps = chunk;
        int reserve = 0;
        if (is_video_kind(m_media_type) && m_media_type != KVOX_MEDIA_ST2022_8) {
            // A field's last chunk carries the gap's dummies, one more for the carried fraction.
            steps += static_cast<uint64_t>(m_dummies_per_gap[i]) + 1;
            // Mirrors k_gap_reserve in rings_have_room at commit time; the two must stay equal so
            // that a chunk that fits here can always be posted.
            reserve = k_gap_reserve;
        } else if (m_media_type == KVOX_MEDIA_ST2110_30_31) {
            reserve = k_audio_reserve;
        }
        const uint64_t needed = ring.worst_case_wqes(steps) + static_cast<uint64_t>(reserve);
        const uint64_t room = ring.get_avail_packets_to_send();
        // A chunk that can never fit would make every commit fail with a full send queue, so it is
        // refused at set-up.
        if (needed > room) {
            KLOG_ERROR("chunk of {} packets needs up to {} WQEs with its pacing, more than the "
                       "{} of ring {}",
                       chunk, needed, room, i);
            return KVOX_ERR_BAD_PARAM_MIX;
        }
    }
    return KVOX_OK;
}

kvox_status_t SessionTxMedia::session_tx_initialization(kvox_out_stream_params* params) {
    if (!params || !params->sdp_chr) {
        KLOG_CRITICAL("sdp_chr is NULL");
        return KVOX_ERR_BAD_PARAM_1;
    }
    // Throws std::invalid_argument ("sdp is invalid") for a description it cannot use.
    SdpExtractor sdp(params->sdp_chr, params->media_block_index);
    const int streams = sdp.get_stream_num();
    if (streams != 1 && streams != 2) {
        KLOG_ERROR("invalid number of streams {}", streams);
        return KVOX_ERR_BAD_PARAM_3;
    }
    if (!params->buffer_attr) {
        KLOG_CRITICAL("buffer_attr is NULL");
        return KVOX_ERR_BAD_PARAM_2;
    }
    const kvox_buffer_attr& attr = *params->buffer_attr;
    if (const kvox_status_t ret = check_buffer(attr); ret != KVOX_OK)
        return ret;
    if (!params->qos) {
        KLOG_CRITICAL("qos is NULL");
        return KVOX_ERR_BAD_PARAM_4;
    }

    // The first SDP stream decides the media type; compare_streams checks that a second one
    // matches it where it matters.
    m_media_type = sdp.get_media_type(0);
    init_statistics(streams);
    config_stat_start_by_sdp(&stat_start(), sdp, 0);
    stat_stop().mem_blocks = static_cast<uint32_t>(attr.mem_block_array_len);

    // Only ancillary sessions may omit the size array, and only the first block is looked at to
    // decide this. Such a session takes the dynamic getNextChunk path with sizes given per chunk.
    if (attr.mem_block_array_len > 0 && !attr.mem_block_array[0].data_size_arr) {
        if (m_media_type != KVOX_MEDIA_ST2110_40) {
            KLOG_CRITICAL("buffer_attr->mem_block_array->data_size_arr");
            return KVOX_ERR_BAD_PARAM_2;
        }
        KLOG_DEBUG("initializing ancillary dynamic session");
        m_dynamic = true;
    }
    // The order matters: set_frame_rate needs the packets per frame, create_stream needs the frame
    // rate and the packet sizes found by scan_blocks, and the gap dummies need the rings.
    if (const kvox_status_t ret = set_packets_per_frame(sdp, params->packets_per_frame);
        ret != KVOX_OK)
        return ret;
    if (const kvox_status_t ret = compare_streams(sdp); ret != KVOX_OK)
        return ret;
    KLOG_DEBUG("got {} blocks, {} stride in chunk, {} packets per frame, network_len {}",
               attr.mem_block_array_len, attr.chunk_size_in_strides, m_packets_per_frame,
               get_network_header_length(sdp.get_src_ip(0) ? sdp.get_src_ip(0) : ""));
    if (const kvox_status_t ret = scan_blocks(attr); ret != KVOX_OK)
        return ret;
    if (const kvox_status_t ret = set_frame_rate(sdp); ret != KVOX_OK)
        return ret;
    // An audio stream sends its packets per second from its packet time.
    if (m_media_type == KVOX_MEDIA_ST2110_30_31)
        m_pps = m_packets_per_frame;

    for (int i = 0; i < streams; ++i)
        if (const kvox_status_t ret = create_stream(sdp, *params, i); ret != KVOX_OK)
            return ret;
    // 1184: This makes the first commit open a field and a frame. m_packets_committed %
    // m_packets_per_field is 0, so plan_frame sees a field start, and commit then advances the
    // frame counter and restarts the count at that chunk's packets.
    m_packets_committed = m_packets_per_frame;

    if (is_video_kind(m_media_type)) {
        // For example, 50 fps gives a 20,000,000 ns frame, and an interlaced field gets half of
        // that. The ring spreads the gap left after a field's packets into a number of dummy
        // packets that may be fractional.
        const double frame = 1e9 / m_fps;
        const double field = m_signal == SMPTE_2110_SIGNAL_PROGRESSIVE ? frame : frame / 2;
        for (int i = 0; i < streams; ++i) {
            m_dummies_per_gap[i] = m_rings[i]->get_gap_dummies(field, m_packets_per_field);
            // take_gap_dummies sends the whole part in each gap and carries the fraction until it
            // adds one more dummy.
            const double whole = std::floor(m_dummies_per_gap[i]);
            KLOG_DEBUG("calculated {} DI in gap, one extra dummy every {} frames", whole,
                       m_dummies_per_gap[i] - whole);
        }
    }
    if (const kvox_status_t ret = check_chunk_fits_rings(attr); ret != KVOX_OK)
        return ret;

    // The chunk manager is built only after every ring exists and has been shown to hold a chunk
    // with its pacing.
    tx_rings rings{m_rings[0], m_rings[1]};
    try {
        m_chunk_mgr = std::make_unique<ChunkMgr>(attr, rings);
    } catch (const std::bad_alloc&) {
        KLOG_CRITICAL("ChunkMgr{} wasn't created!", m_stream_id);
        return KVOX_ERR_NO_MEMORY;
    }
    // skip_chunks reduces its count modulo this total.
    for (uint64_t b = 0; b < attr.mem_block_array_len; ++b)
        m_chunks_num += attr.mem_block_array[b].chunks_num;
    stat_stop().memory += m_chunk_mgr->get_mem_obtained();
    // The addresses are recorded and the session start is reported only once set-up has fully
    // succeeded.
    record_addresses();
    send_session_start();
    return KVOX_OK;
}

} // namespace kestavox
