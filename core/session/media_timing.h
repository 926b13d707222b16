#pragma once

// How a media stream's packets are spread in time: the ST 2110-21 figures (active time RACTIVE,
// packet spacing TRS, burst from CMAX) and the key of the doorbell group of its frame period.

#include <cstdint>

#include <kestavox.h>

#include "sdp/media_attribute.h"

namespace kestavox {

struct media_timing_input {
    kv_media_type type = KVOX_MEDIA_NONE;
    smpte_2110_tp tp = SMPTE_2110_TP_NONE;
    uint32_t signal = SMPTE_2110_SIGNAL_PROGRESSIVE;
    uint16_t height = 0;
    double fps = 0;
    double pps = 0; // packets per second
    uint32_t packets_per_frame = 0;
    double ptime_us = 0;
    int clock_rate = 0;
    int requested_cmax = 0; // 0: none requested
    int cmax_divisor = 1;   // 2 halves the narrow burst, as the send queue's firmware needs
    double dash6_adj = 0.999;
};

struct media_timing {
    double ractive = 1;    // share of the frame period that carries packets
    double trs_s = 0;      // seconds between packets
    uint32_t burst = 1;    // packets sent back to back
    double period_key = 0; // ns; 0 = the stream joins no doorbell group
};

bool is_video_kind(kv_media_type type);

// RACTIVE of an ST 2110-20 gapped sender (ST 2110-21 6.3.1): the active lines of the format
// over its total lines.
double st2110_20_ractive(uint32_t signal, uint16_t height);

// The burst of an ST 2110-20 or ST 2022-8 sender from its CMAX (ST 2110-21 6.4.1): narrow
// senders at least 4, wide at least 16. 0 with status 51 for an unspecified sender type.
kvox_status_t cmax_burst(const media_timing_input& in, double ractive, uint32_t& burst);

// The burst of an ST 2110-22 sender, from the CMAX its sender type allows.
kvox_status_t st2110_22_burst(const media_timing_input& in, uint32_t& burst);

// Everything above by media kind; 0, 51 (sender type) or 31 (unknown kind).
kvox_status_t compute_media_timing(const media_timing_input& in, media_timing& out);

} // namespace kestavox
