#pragma once

// What the media transmit session needs of one SDP stream.

#include <kestavox_sdp.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Kinds of media a transmit session sends.
enum kv_media_type : uint32_t {
    KVOX_MEDIA_NONE = 0,
    KVOX_MEDIA_ST2110_20 = 1,
    KVOX_MEDIA_ST2110_22 = 2,
    KVOX_MEDIA_ST2022_6 = 3,
    KVOX_MEDIA_ST2022_8 = 4,
    KVOX_MEDIA_ST2110_30_31 = 5,
    KVOX_MEDIA_ST2110_40 = 6
};

namespace kestavox {

// An ST 2110-20 pixel group: `octets` bytes carry `pixels` pixels (ST 2110-20 6.2.1).
struct pgroup_info {
    uint32_t octets;
    uint32_t pixels;
};

struct media_attribute {
    uint32_t block_index = 0; // position of the stream's m= line
    std::string encoding_name;
    std::string src_ip;
    std::string dst_ip;
    uint16_t dst_port = 0;
    uint8_t ttl = 64;
    uint32_t clock_rate = 0;
    sdp_bandwidth bandwidth[SDP_BWTYPE_COUNT] = {};
    kv_media_type media_type = KVOX_MEDIA_NONE;
    uint32_t packet_size = 0; // bytes on the wire, network headers included
    double rate = 0;          // video bit rate
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t is_rate_integer = 0;
    uint32_t packaging_mode = 0; // enum smpte_2110_pm
    uint32_t npackets = 0;       // packets per frame
    double fps = 0;
    smpte_2110_tp type = SMPTE_2110_TP_NONE;
    uint32_t signal = SMPTE_2110_SIGNAL_PROGRESSIVE;
    uint32_t colometry = 0;
    uint16_t maxudp = 0;
    uint32_t troff = 0;
    uint16_t cmax = 0;
    uint32_t tsmode = SMPTE_2110_TSMODE_PRES;
    uint64_t tsdelay = 0;
    // ST 2110-22 parameters the parser does not know; the texts live in the parsed session.
    std::vector<std::pair<const char*, const char*>> unrecognized;
    uint32_t audio_bit_depth = 0;
    uint32_t audio_channels_num = 0;
    double ptime = 0; // milliseconds
    double anc_rate = 0;
    uint32_t anc_is_rate_integer = 0;
    double anc_fps = 0;
    uint32_t anc_troff = 0;
    uint32_t tm = 0; // enum smpte_2110_tm
};

} // namespace kestavox
