/*
 * Turns SDP text into per-stream transmit settings. The constructor parses the text under a
 * process-wide mutex, trying the ST 2110 module first and then the ST 2022 module. It picks one
 * media block by index; when that block is in a DUP group, the group's bound blocks become the
 * streams, and one or two are allowed. Networking, bandwidth and format values are copied into one
 * media_attribute per stream, which the getters read by stream index. set_npackets reruns the
 * format extraction with a packets-per-frame count so general-packing video can be sized, and the
 * parser session lives until destruction.
 */
#include "sdp/sdp_extractor.h"

#include "sdp/sdp_fmtp.h"
#include "utils/logger/kesta_logger.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace kestavox {

// Shared by every instance; in this file it is held only around sdp_parse inside the constructor.
std::mutex SdpExtractor::s_mutex;

namespace {

// Ethernet (14) + IPv4 (20) + UDP (8) + RTP (12) + ST 2110-20 payload header with one sample
// row data header (8); networking admits only IPv4 connection data.
constexpr uint32_t k_header_size = 62;
// Room below MAXUDP kept for the RTP header and the ST 2110-20 payload headers.
constexpr uint32_t k_maxudp_reserve = 40;
// ST 2110-20 6.3.3: block packing carries a multiple of 180 octets.
constexpr uint32_t k_bpm_block = 180;

// ST 2110-20 6.2.1 pixel groups by sampling and depth (8, 10, 12, 16, 16f bits); ST 2110-20
// defines no 16-bit 4:2:0 group, marked {0, 0}.
bool pixel_group(uint32_t sampling, uint32_t depth, pgroup_info& out) {
    // Each row holds one entry per depth column and is indexed directly by the depth value.
    static const pgroup_info k444[] = {{3, 1}, {15, 4}, {9, 2}, {6, 1}, {6, 1}};
    static const pgroup_info k422[] = {{4, 2}, {5, 2}, {6, 2}, {8, 2}, {8, 2}};
    static const pgroup_info k420[] = {{6, 4}, {15, 8}, {9, 4}, {0, 0}, {0, 0}};
    static const pgroup_info kkey[] = {{1, 1}, {5, 4}, {3, 2}, {2, 1}, {2, 1}};
    // depth becomes the array index, so anything past the last column is rejected before indexing.
    if (depth > SMPTE_2110_DEPTH_16F)
        return false;
    const pgroup_info* row = nullptr;
    switch (sampling) {
    case SMPTE_2110_SAMPLING_YCBCR_444:
    case SMPTE_2110_SAMPLING_CLYCBCR_444:
    case SMPTE_2110_SAMPLING_ICTCP_444:
    case SMPTE_2110_SAMPLING_RGB:
    case SMPTE_2110_SAMPLING_XYZ:
        row = k444;
        break;
    case SMPTE_2110_SAMPLING_YCBCR_422:
    case SMPTE_2110_SAMPLING_CLYCBCR_422:
    case SMPTE_2110_SAMPLING_ICTCP_422:
        row = k422;
        break;
    case SMPTE_2110_SAMPLING_YCBCR_420:
    case SMPTE_2110_SAMPLING_CLYCBCR_420:
    case SMPTE_2110_SAMPLING_ICTCP_420:
        row = k420;
        break;
    case SMPTE_2110_SAMPLING_KEY:
        row = kkey;
        break;
    default:
        return false;
    }
    out = row[depth];
    // The {0, 0} entries come back as false through this octets check.
    return out.octets != 0;
}

// Packet size and packets per frame of ST 2110-20 video. Block packing fixes both; general
// packing needs the packets per frame (`npackets`, 0 until known) and spreads the frame's pixel
// groups evenly over them.
int extract_packet_info(const smpte2110_20_attr_fmtp_params& p, uint32_t& npackets,
                        uint32_t& packet_size) {
    if (p.pm == SMPTE_2110_PM_NONE)
        return 0; // ST 2110-22 may leave the packing to the codec: nothing to size
    pgroup_info pg{};
    if (!pixel_group(p.sampling, p.depth, pg)) {
        KLOG_ERROR("unsupported pixle sampling/depth combination, sampling: {}, depth: {}",
                   p.sampling, p.depth);
        return -1;
    }
    // Computed in 64 bits so width times height cannot wrap.
    const uint64_t total = uint64_t{p.width} * p.height;
    const uint32_t budget = p.maxudp - k_maxudp_reserve;
    if (p.pm == SMPTE_2110_PM_BPM) {
        // Example, MAXUDP=1460 with 4:2:2 10-bit: the budget of 1420 rounds down to 7 blocks of
        // 180 = 1260 octets, which is 252 groups of 2 = 504 pixels per packet. 1920x1080 = 2073600
        // pixels then needs ceil(2073600/504) = 4115 packets, and packet_size is 1260 + 62 = 1322.
        const uint32_t payload = budget / k_bpm_block * k_bpm_block;
        const uint64_t per_packet = uint64_t{payload / pg.octets} * pg.pixels;
        // A pixel group larger than the payload leaves zero pixels per packet and would divide by
        // zero below.
        if (per_packet == 0)
            return -1;
        const uint64_t required = (total + per_packet - 1) / per_packet;
        // A count passed in by the caller must equal the one block packing forces; 0 accepts the
        // computed count.
        if (npackets != 0 && npackets != required) {
            KLOG_ERROR("incompatible number of packets for BPM packing mode: {} (should be: {})",
                       npackets, required);
            return -1;
        }
        npackets = static_cast<uint32_t>(required);
        packet_size = payload + k_header_size;
        return 0;
    }
    // Any other packing mode cannot be sized.
    if (p.pm != SMPTE_2110_PM_GPM)
        return -1;
    // General packing with no count yet succeeds but leaves npackets and packet_size untouched, so
    // the stream stays unsized until set_npackets supplies a count.
    if (npackets == 0)
        return 0;
    // Example, GPM 4:2:2 10-bit 1920x1080 with 4320 packets: 1036800 groups, 240 per packet, a
    // payload of 1200 octets within the 1420 budget, so packet_size is 1262. The size is that of
    // the fullest packet; the last one may carry fewer groups.
    const uint64_t groups = (total + pg.pixels - 1) / pg.pixels;
    const uint64_t payload = (groups + npackets - 1) / npackets * pg.octets;
    if (payload > budget) {
        KLOG_ERROR("{} packets per frame need {} bytes of payload per packet, more than MAXUDP={} "
                   "allows",
                   npackets, payload, p.maxudp);
        return -1;
    }
    packet_size = static_cast<uint32_t>(payload) + k_header_size;
    return 0;
}

// The sdp_media_type of a media kind.
uint32_t media_subtype_to_type(kv_media_type type) {
    // by_kind uses this to choose which of a stream's rate fields applies; ST 2022-6/-8 count as
    // video.
    switch (type) {
    case KVOX_MEDIA_ST2110_20:
    case KVOX_MEDIA_ST2110_22:
    case KVOX_MEDIA_ST2022_6:
    case KVOX_MEDIA_ST2022_8:
        return SDP_MEDIA_TYPE_VIDEO;
    case KVOX_MEDIA_ST2110_30_31:
        return SDP_MEDIA_TYPE_AUDIO;
    case KVOX_MEDIA_ST2110_40:
        return SDP_MEDIA_TYPE_ANC;
    default:
        return SDP_MEDIA_TYPE_NOT_SUPPORTED;
    }
}

// Both masks are built with SDP_ATTR_BIT of the attribute type. Each required bit that is absent
// from seen is logged with its bit number and attribute name, and any absence fails with -1.
int check_required_attributes(const char* name, int seen, int required) {
    const int missing = required & ~seen;
    if (missing == 0)
        return 0;
    KLOG_ERROR("{} is missing some required attributes:", name);
    for (unsigned bit = 0; bit < 32; ++bit) {
        if (missing & (1 << bit))
            KLOG_ERROR("   ({:02}) {}", bit, sdp_get_attr_type_name(bit));
    }
    return -1;
}

// The a=rtpmap or a=fmtp attribute names a format of the sub-type this step reads.
bool for_sub_type(const sdp_attr* a, uint32_t sub_type) {
    // a=rtpmap and a=fmtp lines name the format they belong to; every other attribute applies to
    // the whole block and is kept.
    if (a->type == SDP_ATTR_RTPMAP)
        return a->value.rtpmap.fmt->sub_type == sub_type;
    if (a->type == SDP_ATTR_FMTP)
        return a->value.fmtp.fmt->sub_type == sub_type;
    return true;
}

// Reads the value pointer of an sdp_field back as an integer; the audio rtpmap fields carry their
// numbers this way.
uintptr_t field_number(const sdp_field& f) {
    return reinterpret_cast<uintptr_t>(f.value);
}

// For a=framerate: a whole value is marked integer and kept. A fractional one goes through
// frame_rate_of, so 29.97 becomes 30000/1001 with is_integer 0.
void set_frame_rate(double value, double& fps, uint32_t& is_integer) {
    is_integer = value == std::trunc(value) ? 1 : 0;
    fps = sdp::frame_rate_of(value);
}

// For exactframerate, which the reader limits to N or N/1001: 50 with integer 1 gives 50, and
// 60000 with integer 0 gives 60000/1001, about 59.94.
void set_exact_frame_rate(uint32_t numerator, uint32_t integer, double& fps, uint32_t& is_integer) {
    is_integer = integer;
    fps = integer ? numerator : numerator / 1001.0;
}

} // namespace

// R is the getter's return type, so the chosen field is converted and one template serves both
// double and int getters.
template <class R, class F>
R SdpExtractor::by_kind(int i, F media_attribute::*video, F media_attribute::*anc, R other) const {
    if (!in_range(i))
        return other;
    const media_attribute& a = m_attributes[i];
    switch (media_subtype_to_type(a.media_type)) {
    case SDP_MEDIA_TYPE_VIDEO:
        return static_cast<R>(a.*video);
    case SDP_MEDIA_TYPE_ANC:
        return static_cast<R>(a.*anc);
    default:
        return other;
    }
}

// A null sdp skips the parse and fails. On failure the session is released here, because a
// throwing constructor never reaches the destructor.
SdpExtractor::SdpExtractor(const char* sdp, unsigned media_block_index) {
    int status = -1;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        if (sdp)
            status = sdp_parse(sdp, media_block_index);
    }
    if (status != 0) {
        sdp_parser_uninit(m_session);
        throw std::invalid_argument("sdp is invalid");
    }
}

SdpExtractor::~SdpExtractor() {
    sdp_parser_uninit(m_session);
}

int SdpExtractor::sdp_parse(const char* sdp, unsigned media_block_index) {
    // ST 2022 is tried only when ST 2110 rejects the text. m_module keeps the module last tried,
    // which on success is the one that parsed and which extract_stream_params dispatches on.
    static const sdp_module* const modules[] = {smpte2110, smpte2022};
    for (const sdp_module* module : modules) {
        m_module = module;
        // Each attempt gets a fresh parser, since a failed session is released below.
        m_session = sdp_parser_init(SDP_STREAM_TYPE_CHAR, sdp);
        if (!m_session) {
            KLOG_ERROR("failed to initialize sdp parser");
            return -1;
        }
        KLOG_INFO("trying to parse using {}...", module->name);
        if (sdp_session_parse(m_session, module) == SDP_STATUS_OK)
            break;
        KLOG_INFO("cannot parse using {}", module->name);
        sdp_parser_uninit(m_session);
        m_session = nullptr;
    }
    if (!m_session) {
        KLOG_ERROR("sdp parsing failed parser {} session {}", fmt::ptr(m_module),
                   fmt::ptr(m_session));
        return -1;
    }
    KLOG_INFO("sdp parsed successfully");

    sdp_media* media = nullptr;
    unsigned blocks = 0;
    // The walk continues past the chosen block so the error can report how many blocks exist; the
    // index counts from 0.
    for (sdp_media* m = m_session->media; m; m = m->next, ++blocks) {
        if (blocks == media_block_index)
            media = m;
    }
    if (!media) {
        KLOG_ERROR("media block index {} exceeds the number of media blocks {}", media_block_index,
                   blocks);
        return -1;
    }
    // Only a DUP group (RFC 7104, ST 2022-7) makes its blocks copies of one stream; other
    // groupings such as lip sync tie different essences together.
    const sdp_attr* group = media->group;
    if (group && strcmp(group->value.group.semantics, "DUP") == 0) {
        for (const sdp_group_tag* tag = group->value.group.tags; tag; tag = tag->next) {
            if (tag->media) // the parser drops groups with a tag it could not bind
                m_streams.push_back(tag->media);
        }
    } else {
        m_streams.push_back(media);
    }
    m_stream_num = static_cast<int>(m_streams.size());
    // Allows a single block or a DUP pair; a group binding more tags is rejected.
    if (m_stream_num < 1 || m_stream_num > 2) {
        KLOG_ERROR("bad number of dup sessions: {}", m_stream_num);
        return -1;
    }
    // Sized before parse_networking and the extractors run, because they write m_attributes[i] for
    // stream i.
    m_attributes.resize(m_streams.size());
    if (parse_networking() != 0) {
        KLOG_ERROR("failed to parse networking info");
        return -1;
    }
    parse_bandwidth();
    // This first pass has no packets-per-frame count, so general-packing video stays unsized until
    // set_npackets.
    const int status = extract_stream_params(0);
    if (status != 0)
        KLOG_ERROR("failed to parse stream parameters");
    return status;
}

int SdpExtractor::parse_networking() {
    // Each stream needs a=source-filter for its source address and IPv4 connection data. The
    // block's own c= line overrides the session's.
    for (int i = 0; i < m_stream_num; ++i) {
        const sdp_media* media = m_streams[i];
        media_attribute& attr = m_attributes[i];
        const sdp_attr* filter =
            sdp_media_attr_get(const_cast<sdp_media*>(media), SDP_ATTR_SOURCE_FILTER);
        if (!filter) {
            KLOG_ERROR("bad sdp format, missing a=source-filter");
            return -1;
        }
        attr.src_ip = filter->value.source_filter.src.address;
        const sdp_connection_information& ci = media->ci.present ? media->ci : m_session->ci;
        if (!ci.present) {
            KLOG_ERROR("no connection information for stream {}", i);
            return -1;
        }
        if (ci.addrtype != SDP_CI_ADDRTYPE_IPV4) {
            KLOG_ERROR("address type not supported: {}", ci.addrtype);
            return -1;
        }
        attr.ttl = static_cast<uint8_t>(ci.ttl); // the parser admits 0 to 255 only
        attr.dst_ip = ci.address;
        attr.dst_port = static_cast<uint16_t>(media->port); // the parser admits 0 to 65535
    }
    return 0;
}

void SdpExtractor::parse_bandwidth() {
    for (int i = 0; i < m_stream_num; ++i) {
        // Each bandwidth type from b=CT through b=TIAS comes from the block, else from the
        // session. A type absent from both keeps its media_attribute default.
        for (int type = SDP_BWTYPE_CT; type <= SDP_BWTYPE_TIAS; ++type) {
            if (m_streams[i]->bw[type].present)
                m_attributes[i].bandwidth[type] = m_streams[i]->bw[type];
            else if (m_session->bw[type].present)
                m_attributes[i].bandwidth[type] = m_session->bw[type];
        }
    }
}

// Dispatches each stream by parser module and format sub-type. -2 (unsupported format) stops at
// once; other failures are remembered as -1 while the remaining streams are still extracted. A
// non-zero npackets comes from set_npackets and resizes only video: the first stream of another
// format ends the pass with 0.
int SdpExtractor::extract_stream_params(uint32_t npackets) {
    int result = 0;
    for (int i = 0; i < m_stream_num; ++i) {
        const sdp_media* media = m_streams[i];
        m_attributes[i].block_index = media->id;
        const uint32_t sub_type = media->fmt.sub_type;
        int status = 0;
        if (m_module == smpte2110) {
            if (sub_type == SMPTE2110_SUB_TYPE_20)
                status = extract_2110_2x_params(i, KVOX_MEDIA_ST2110_20, "2110_20", npackets);
            else if (sub_type == SMPTE2110_SUB_TYPE_22)
                status = extract_2110_2x_params(i, KVOX_MEDIA_ST2110_22, "2110_22", npackets);
            else if (npackets != 0)
                return 0; // only video is sized by packets per frame
            else if (sub_type == SMPTE2110_SUB_TYPE_30 || sub_type == SMPTE2110_SUB_TYPE_31)
                status = extract_2110_30_params(i);
            else if (sub_type == SMPTE2110_SUB_TYPE_40)
                status = extract_2110_40_params(i);
            else
                status = -2;
        } else if (m_module == smpte2022 &&
                   (sub_type == SMPTE2022_SUB_TYPE_6 || sub_type == SMPTE2022_SUB_TYPE_6_PARAMS)) {
            status = extract_2022_6_params(i);
        } else {
            status = -2;
        }
        if (status == -2) {
            KLOG_ERROR("unsupported media format");
            return -2;
        }
        // Every stream is extracted (and logs its own problems) before a failure is reported.
        if (status != 0)
            result = -1;
    }
    return result;
}

// Reads a=rtpmap, a=fmtp and a=framerate for the block's own format. The frame rate is set only
// while fps is still 0, so the first source in attribute order wins and a later pass from
// set_npackets keeps it. A packing error clears size and count and fails the stream, but the other
// fields are still filled.
int SdpExtractor::extract_2110_2x_params(int i, kv_media_type kind, const char* name,
                                         uint32_t npackets) {
    sdp_media* media = m_streams[i];
    media_attribute& attr = m_attributes[i];
    const uint32_t sub_type = media->fmt.sub_type;
    attr.media_type = kind;
    // Cleared because set_npackets runs this again, which would otherwise append the pairs twice.
    attr.unrecognized.clear();
    int seen = 0;
    bool sized = true;
    for (const sdp_attr* a = media->attributes; a; a = a->next) {
        if (!for_sub_type(a, sub_type))
            continue; // a record of another format of the block
        seen |= SDP_ATTR_BIT(a->type);
        if (a->type == SDP_ATTR_RTPMAP) {
            attr.encoding_name = static_cast<const char*>(a->value.rtpmap.encoding_name.value);
            attr.clock_rate = a->value.rtpmap.clock_rate;
        } else if (a->type == SDP_ATTR_FMTP) {
            const auto& p =
                *static_cast<const smpte2110_20_attr_fmtp_params*>(a->value.fmtp.params.value);
            attr.width = p.width;
            attr.height = p.height;
            attr.packaging_mode = p.pm;
            attr.colometry = p.colorimetry;
            // The caller's count goes in here and may be replaced by the count block packing
            // computes.
            attr.npackets = npackets;
            if (extract_packet_info(p, attr.npackets, attr.packet_size) != 0) {
                attr.packet_size = 0;
                attr.npackets = 0;
                sized = false;
            }
            if (attr.fps == 0 && p.exactframerate != 0)
                set_exact_frame_rate(p.exactframerate, p.exactframerate_is_integer, attr.fps,
                                     attr.is_rate_integer);
            attr.maxudp = p.maxudp;
            attr.tsmode = p.tsmode;
            attr.signal = p.signal;
            attr.tsdelay = p.tsdelay;
            attr.troff = p.troff;
            attr.cmax = p.cmax;
            attr.type = static_cast<smpte_2110_tp>(p.tp);
            // Null entries of the parser's vector are skipped. The stored pairs point into the
            // parser's records rather than copies.
            for (uint32_t k = 0; k < vec_size(p.unrecognized); ++k) {
                const auto* kv = static_cast<const sdp_fmtp_key_value*>(vec_at(p.unrecognized, k));
                if (kv)
                    attr.unrecognized.emplace_back(kv->key, kv->value);
            }
        } else if (a->type == SDP_ATTR_FRAMERATE && attr.fps == 0) {
            set_frame_rate(a->value.framerate, attr.fps, attr.is_rate_integer);
        }
    }
    if (attr.fps == 0) {
        KLOG_ERROR("frames per second not provided");
        return -1;
    }
    // Bits per second on the wire, headers included: 1322-byte packets, 4115 per frame at 50 fps
    // give 1322 x 4115 x 50 x 8 = 2176012000. The value is 0 while the stream is unsized.
    attr.rate = static_cast<double>(attr.packet_size) * attr.npackets * attr.fps * 8;
    if (!sized)
        return -1;
    // Only a=fmtp is mandatory for ST 2110-20/-22.
    return check_required_attributes(name, seen, SDP_ATTR_BIT(SDP_ATTR_FMTP));
}

int SdpExtractor::extract_2110_30_params(int i) {
    sdp_media* media = m_streams[i];
    media_attribute& attr = m_attributes[i];
    attr.media_type = KVOX_MEDIA_ST2110_30_31;
    int seen = 0;
    for (const sdp_attr* a = media->attributes; a; a = a->next) {
        if (!for_sub_type(a, media->fmt.sub_type))
            continue;
        seen |= SDP_ATTR_BIT(a->type);
        if (a->type == SDP_ATTR_RTPMAP) {
            const sdp_attr_rtpmap& map = a->value.rtpmap;
            attr.clock_rate = map.clock_rate;
            // L16 / L24 keep their bit depth in the field; AM824 carries 32-bit subframes
            // (ST 2110-31 6.2).
            attr.audio_bit_depth = map.fmt->sub_type == SMPTE2110_SUB_TYPE_30
                                       ? static_cast<uint32_t>(field_number(map.encoding_name))
                                       : 32;
            attr.audio_channels_num = static_cast<uint32_t>(field_number(map.encoding_parameters));
        } else if (a->type == SDP_ATTR_PTIME) {
            attr.ptime = a->value.ptime;
        }
    }
    // Audio is paced by its packet time: without a=ptime it cannot be sent.
    return check_required_attributes("2110_30/31", seen, SDP_ATTR_BIT(SDP_ATTR_PTIME));
}

// Ancillary data has no required attribute, so this always succeeds. Its rate and offset go to the
// anc_ fields, which by_kind returns for ancillary streams.
int SdpExtractor::extract_2110_40_params(int i) {
    sdp_media* media = m_streams[i];
    media_attribute& attr = m_attributes[i];
    attr.media_type = KVOX_MEDIA_ST2110_40;
    for (const sdp_attr* a = media->attributes; a; a = a->next) {
        if (!for_sub_type(a, media->fmt.sub_type))
            continue;
        if (a->type == SDP_ATTR_RTPMAP) {
            attr.clock_rate = a->value.rtpmap.clock_rate;
        } else if (a->type == SDP_ATTR_FMTP) {
            const auto& p =
                *static_cast<const smpte2110_40_attr_fmtp_params*>(a->value.fmtp.params.value);
            if (attr.anc_fps == 0 && p.exactframerate != 0)
                set_exact_frame_rate(p.exactframerate, p.exactframerate_is_integer, attr.anc_fps,
                                     attr.anc_is_rate_integer);
            attr.anc_troff = p.troff;
            attr.tm = p.tm;
        }
    }
    return 0;
}

// A ST 2022-6/-8 block is read without the sub-type filter. rate_seen, not fps, keeps only the
// first a=framerate.
int SdpExtractor::extract_2022_6_params(int i) {
    sdp_media* media = m_streams[i];
    media_attribute& attr = m_attributes[i];
    // An a=fmtp with TP= marks the ST 2022-8 timing model.
    const bool has_params = media->fmt.sub_type == SMPTE2022_SUB_TYPE_6_PARAMS;
    attr.media_type = has_params ? KVOX_MEDIA_ST2022_8 : KVOX_MEDIA_ST2022_6;
    int seen = 0;
    bool rate_seen = false;
    for (const sdp_attr* a = media->attributes; a; a = a->next) {
        seen |= SDP_ATTR_BIT(a->type);
        if (a->type == SDP_ATTR_RTPMAP) {
            attr.clock_rate = a->value.rtpmap.clock_rate;
        } else if (a->type == SDP_ATTR_FRAMERATE && !rate_seen) {
            set_frame_rate(a->value.framerate, attr.fps, attr.is_rate_integer);
            rate_seen = true;
        } else if (a->type == SDP_ATTR_FMTP) {
            attr.type = static_cast<smpte_2110_tp>(
                static_cast<const smpte2022_6_attr_fmtp_params*>(a->value.fmtp.params.value)->tp);
        }
    }
    // a=fmtp is required only for the ST 2022-8 form; plain ST 2022-6 requires nothing.
    return check_required_attributes("2022_6", seen, has_params ? SDP_ATTR_BIT(SDP_ATTR_FMTP) : 0);
}

// Accepts the block only if its parser id belongs to one of this extractor's streams. The rerun
// then covers every stream of the extractor, not just that block.
int SdpExtractor::set_npackets(int npackets, unsigned media_block_index) {
    bool ours = false;
    for (const sdp_media* media : m_streams)
        ours = ours || media->id == media_block_index;
    if (!ours || npackets < 0)
        return -1;
    return extract_stream_params(static_cast<uint32_t>(npackets));
}

int SdpExtractor::attr_index_to_media_block_index(int i) const {
    return in_range(i) ? static_cast<int>(m_attributes[i].block_index) : -1;
}

const char* SdpExtractor::get_src_ip(int i) const {
    return in_range(i) ? m_attributes[i].src_ip.c_str() : nullptr;
}

const char* SdpExtractor::get_dst_ip(int i) const {
    return in_range(i) ? m_attributes[i].dst_ip.c_str() : nullptr;
}

uint16_t SdpExtractor::get_dst_port(int i) const {
    return in_range(i) ? m_attributes[i].dst_port : 0;
}

uint8_t SdpExtractor::get_ttl(int i) const {
    return in_range(i) ? m_attributes[i].ttl : 0;
}

kv_media_type SdpExtractor::get_media_type(int i) const {
    return in_range(i) ? m_attributes[i].media_type : KVOX_MEDIA_NONE;
}

// The type is bounds-checked before indexing; a type absent from both block and session returns
// the stored default value.
int64_t SdpExtractor::get_bandwidth(int i, sdp_bandwidth_bwtype type) const {
    if (!in_range(i) || type < SDP_BWTYPE_CT || type >= SDP_BWTYPE_COUNT)
        return -1;
    return m_attributes[i].bandwidth[type].value;
}

int SdpExtractor::get_clock_rate(int i) const {
    return in_range(i) ? static_cast<int>(m_attributes[i].clock_rate) : -1;
}

uint32_t SdpExtractor::get_packaging_mode(int i) const {
    return in_range(i) ? m_attributes[i].packaging_mode : 0;
}

uint16_t SdpExtractor::get_width(int i) const {
    return in_range(i) ? m_attributes[i].width : 0;
}

uint16_t SdpExtractor::get_height(int i) const {
    return in_range(i) ? m_attributes[i].height : 0;
}

int SdpExtractor::get_packet_size(int i) const {
    return in_range(i) ? static_cast<int>(m_attributes[i].packet_size) : -1;
}

int SdpExtractor::get_npackets(int i) const {
    return in_range(i) ? static_cast<int>(m_attributes[i].npackets) : -1;
}

int SdpExtractor::get_maxudp(int i) const {
    return in_range(i) ? m_attributes[i].maxudp : -1;
}

uint32_t SdpExtractor::get_tsmode(int i) const {
    // Out of range this answers PRES, not 0.
    return in_range(i) ? m_attributes[i].tsmode : uint32_t{SMPTE_2110_TSMODE_PRES};
}

uint64_t SdpExtractor::get_tsdelay(int i) const {
    return in_range(i) ? m_attributes[i].tsdelay : 0;
}

int SdpExtractor::get_cmax(int i) const {
    return in_range(i) ? m_attributes[i].cmax : -1;
}

uint32_t SdpExtractor::get_signal(int i) const {
    return in_range(i) ? m_attributes[i].signal : 0;
}

uint32_t SdpExtractor::get_colometry(int i) const {
    return in_range(i) ? m_attributes[i].colometry : 0;
}

uint32_t SdpExtractor::get_tm(int i) const {
    return in_range(i) ? m_attributes[i].tm : 0;
}

smpte_2110_tp SdpExtractor::get_type(int i) const {
    return in_range(i) ? m_attributes[i].type : SMPTE_2110_TP_NONE;
}

// Video and ancillary streams keep separate rate, fps, integer-flag and offset fields; audio and
// out-of-range streams get -1.
double SdpExtractor::get_rate(int i) const {
    return by_kind(i, &media_attribute::rate, &media_attribute::anc_rate, -1.0);
}

int SdpExtractor::get_is_rate_integer(int i) const {
    return by_kind(i, &media_attribute::is_rate_integer, &media_attribute::anc_is_rate_integer, -1);
}

double SdpExtractor::get_fps(int i) const {
    return by_kind(i, &media_attribute::fps, &media_attribute::anc_fps, -1.0);
}

int SdpExtractor::get_troff(int i) const {
    return by_kind(i, &media_attribute::troff, &media_attribute::anc_troff, -1);
}

// The pointed-to vector is cleared and refilled whenever set_npackets reruns extraction.
const std::vector<std::pair<const char*, const char*>>*
SdpExtractor::get_unrecognized(int i) const {
    return in_range(i) ? &m_attributes[i].unrecognized : nullptr;
}

// Only ST 2110-30/-31 extraction writes ptime and the two audio values below.
double SdpExtractor::get_ptime(int i) const {
    return in_range(i) ? m_attributes[i].ptime : -1.0;
}

int SdpExtractor::get_audio_bit_depth(int i) const {
    return in_range(i) ? static_cast<int>(m_attributes[i].audio_bit_depth) : -1;
}

int SdpExtractor::get_audio_channels_num(int i) const {
    return in_range(i) ? static_cast<int>(m_attributes[i].audio_channels_num) : -1;
}

} // namespace kestavox
