/*
 * Derives a stream's send pacing from its media description. compute_media_timing picks the
 * formulas by media kind: it fills in the active share, the packet spacing and the doorbell group
 * key, and calls cmax_burst or st2110_22_burst for the video kinds that have a CMAX. The output is
 * reset first, so any field a kind leaves alone keeps its default. Errors come only from the
 * sender type or an unknown kind.
 */
#include "core/session/media_timing.h"

#include <algorithm>
#include <cmath>

#include "utils/logger/kesta_logger.h"

namespace kestavox {

namespace {

// ST 2110-21 8.1: narrow senders drain CMAX over 43200 x RACTIVE packets per second, wide
// senders over 21600; CMAX is at least 4 (narrow) or 16 (wide).
constexpr int k_narrow_min_cmax = 4;
constexpr int k_wide_min_cmax = 16;
constexpr double k_narrow_cmax_divisor = 43200;
constexpr double k_wide_cmax_divisor = 21600;
// A non-progressive stream's key is offset so that it never shares a group with the
// progressive stream of the same frame rate.
constexpr double k_interlaced_key_offset_ns = 1e5;

bool is_progressive(uint32_t signal) {
    return signal == SMPTE_2110_SIGNAL_PROGRESSIVE;
}

} // namespace

bool is_video_kind(kv_media_type type) {
    return type == KVOX_MEDIA_ST2110_20 || type == KVOX_MEDIA_ST2110_22 ||
           type == KVOX_MEDIA_ST2022_6 || type == KVOX_MEDIA_ST2022_8;
}

// Progressive formats, and anything of 1080 lines or more, take 1080/1125. Otherwise, under 576
// lines is treated as 480i and the rest as 576i; e.g. height 480 interlaced gives 487/525.
double st2110_20_ractive(uint32_t signal, uint16_t height) {
    // 1080 of 1125 lines (and 2160 of 2250, 720 of 750); 487 of 525 lines for 480i;
    // 576 of 625 for 576i.
    if (is_progressive(signal) || height > 1079)
        return 1080.0 / 1125.0;
    if (height < 576)
        return 487.0 / 525.0;
    return 576.0 / 625.0;
}

// Wide senders take minimum 16 and divisor 21600, narrow ones 4 and 43200; any other listed-out
// sender type gets a burst of 1 with OK.
kvox_status_t cmax_burst(const media_timing_input& in, double ractive, uint32_t& burst) {
    int minimum = 0;
    double divisor = 0;
    switch (in.tp) {
    case SMPTE_2110_TP_TPW:
        minimum = k_wide_min_cmax;
        divisor = k_wide_cmax_divisor;
        break;
    case SMPTE_2110_TP_TPN:
    case SMPTE_2110_TP_TPNL:
        minimum = k_narrow_min_cmax;
        divisor = k_narrow_cmax_divisor;
        break;
    case SMPTE_2110_TP_NONE:
        KLOG_ERROR("unspecified tp kind");
        return KVOX_ERR_BAD_PARAM_1;
    default:
        burst = 1;
        return KVOX_OK;
    }
    // E.g. 4320 packets at 60 fps, narrow, RACTIVE 0.96: 259200 / 41472 = 6.25 truncates to 6, so
    // cmax is 6 and the burst is 5. With cmax_divisor 2, cmax is 3 and the burst is 2.
    const int computed =
        static_cast<int>(in.packets_per_frame * in.fps / (ractive * divisor)); // truncated
    const int cmax = std::max(computed, minimum) / std::max(in.cmax_divisor, 1);
    burst = static_cast<uint32_t>(std::max(cmax - 1, 1));
    // A requested CMAX within 1..cmax becomes the burst as given, without subtracting one.
    if (in.requested_cmax >= 1 && in.requested_cmax <= cmax)
        burst = static_cast<uint32_t>(in.requested_cmax);
    return KVOX_OK;
}

kvox_status_t st2110_22_burst(const media_timing_input& in, uint32_t& burst) {
    int minimum = 0;
    double divisor = 0;
    switch (in.tp) {
    case SMPTE_2110_TP_TPN:
    case SMPTE_2110_TP_TPNL:
        minimum = k_narrow_min_cmax;
        divisor = k_narrow_cmax_divisor;
        break;
    case SMPTE_2110_TP_TPW:
        minimum = k_wide_min_cmax;
        divisor = k_wide_cmax_divisor;
        break;
    default:
        KLOG_ERROR("Invalid TP mode found {}", static_cast<int>(in.tp));
        return KVOX_ERR_BAD_PARAM_1;
    }
    // No RACTIVE here: e.g. 3000 packets per frame at 60 fps, narrow, gives 180000 / 43200 = 4.17,
    // so j = 4, maximum = 4 and w = 3.
    const int j = static_cast<int>(in.packets_per_frame * in.fps / divisor);
    const int maximum = std::max(minimum, j);
    int w = std::max(j - 1, minimum - 1);
    // A request outside minimum..maximum only logs a warning, and the computed w stays.
    if (in.requested_cmax > 0) {
        if (in.requested_cmax < minimum)
            KLOG_WARN("cmax value requested by user: {} is less than the allowed limit: {}",
                      in.requested_cmax, minimum);
        else if (in.requested_cmax > maximum)
            KLOG_WARN("cmax value requested by user: {} is greater than the allowed limit: {}",
                      in.requested_cmax, maximum);
        else
            w = std::max(in.requested_cmax - 1, minimum - 1);
    }
    // A w of 3 or less gives a burst of 1; e.g. w = 15 gives 15 / 2 - 1 = 6.
    burst = w < 4 ? 1u : static_cast<uint32_t>(w / 2 - 1);
    return KVOX_OK;
}

kvox_status_t compute_media_timing(const media_timing_input& in, media_timing& out) {
    out = media_timing{};
    // Zero fps gives a zero frame period here instead of a division by zero.
    const double frame_ns = in.fps > 0 ? 1e9 / in.fps : 0;
    // Interlaced streams add 100000 ns, so their key differs from that of a progressive stream at
    // the same rate.
    const double video_key =
        frame_ns + (is_progressive(in.signal) ? 0 : k_interlaced_key_offset_ns);
    switch (in.type) {
    case KVOX_MEDIA_ST2110_20: {
        KLOG_INFO("Detected ST2110-20 video stream");
        out.ractive = st2110_20_ractive(in.signal, in.height);
        // TRS is the frame time times RACTIVE, spread over the frame's packets.
        out.trs_s = (1 / in.fps) * out.ractive / in.packets_per_frame;
        out.period_key = video_key;
        return cmax_burst(in, out.ractive, out.burst);
    }
    case KVOX_MEDIA_ST2022_8: {
        KLOG_INFO("Detected ST2022-08 video stream");
        out.ractive = 1;
        out.trs_s = 1 / in.pps;
        out.period_key = frame_ns;
        // A cmax_divisor of 2 halves CMAX before the burst is taken, e.g. 6 becomes 3 and the
        // burst becomes 2.
        media_timing_input halved = in;
        halved.cmax_divisor = 2;
        return cmax_burst(halved, out.ractive, out.burst);
    }
    case KVOX_MEDIA_ST2110_22:
        KLOG_INFO("Detected 2110_22 video stream");
        // One packet per frame counts as idle: e.g. 60 fps at 6000 pps gives RACTIVE 0.99.
        out.ractive = (in.pps - in.fps) / in.pps;
        out.trs_s = out.ractive / in.pps;
        out.period_key = video_key;
        return st2110_22_burst(in, out.burst);
    case KVOX_MEDIA_ST2022_6:
        KLOG_INFO("Detected 2022_06 video stream");
        // RACTIVE is dash6_adj as given, 0.999 by default, and TRS spreads it over pps.
        out.ractive = in.dash6_adj;
        out.trs_s = out.ractive / in.pps;
        out.period_key = frame_ns;
        return KVOX_OK;
    case KVOX_MEDIA_ST2110_30_31:
        KLOG_INFO("Detected Audio stream with ptime {}", in.ptime_us);
        // The packet time in microseconds becomes seconds, e.g. 125 us gives 0.000125.
        out.trs_s = in.ptime_us / 1e6;
        // Audio keeps its own timers: a packet time is no frame period to share.
        out.period_key = 0;
        return KVOX_OK;
    case KVOX_MEDIA_ST2110_40:
        KLOG_INFO("Detected ancillary stream");
        // The spacing is one clock tick; a clock rate of 0 leaves it at 0.
        out.trs_s = in.clock_rate > 0 ? 1.0 / in.clock_rate : 0;
        out.period_key = 0;
        return KVOX_OK;
    default:
        KLOG_ERROR("unknown media type {}", static_cast<int>(in.type));
        return KVOX_ERR_NOT_SUPPORTED;
    }
}

} // namespace kestavox
