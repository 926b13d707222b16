#pragma once

#include "sdp/media_attribute.h"

#include <kestavox_sdp.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace kestavox {

// Parses the SDP text of one output stream and extracts, for the selected media block and the
// other member of its DUP group (ST 2022-7 redundancy), the values a media transmit session
// needs. Construction throws std::invalid_argument("sdp is invalid") when the text cannot be
// used. Getters take a stream index (0 or 1) and answer a fixed value outside the range.
class SdpExtractor {
public:
    SdpExtractor(const char* sdp, unsigned media_block_index);
    virtual ~SdpExtractor();
    SdpExtractor(const SdpExtractor&) = delete;
    SdpExtractor& operator=(const SdpExtractor&) = delete;

    int get_stream_num() const { return m_stream_num; }
    int attr_index_to_media_block_index(int i) const;

    const char* get_src_ip(int i) const;
    const char* get_dst_ip(int i) const;
    uint16_t get_dst_port(int i) const;
    uint8_t get_ttl(int i) const;
    kv_media_type get_media_type(int i) const;
    int64_t get_bandwidth(int i, sdp_bandwidth_bwtype type) const;
    int get_clock_rate(int i) const;

    uint32_t get_packaging_mode(int i) const;
    uint16_t get_width(int i) const;
    uint16_t get_height(int i) const;
    int get_packet_size(int i) const;
    int get_npackets(int i) const;
    int get_maxudp(int i) const;
    uint32_t get_tsmode(int i) const;
    uint64_t get_tsdelay(int i) const;
    int get_cmax(int i) const;
    uint32_t get_signal(int i) const;
    uint32_t get_colometry(int i) const;
    uint32_t get_tm(int i) const;
    smpte_2110_tp get_type(int i) const;
    double get_rate(int i) const;
    int get_is_rate_integer(int i) const;
    double get_fps(int i) const;
    int get_troff(int i) const;
    const std::vector<std::pair<const char*, const char*>>* get_unrecognized(int i) const;

    double get_ptime(int i) const;
    int get_audio_bit_depth(int i) const;
    int get_audio_channels_num(int i) const;

    // Sizes the block's video streams again for `npackets` packets per frame: 0, -1 when the
    // block is not one of this extractor's streams or sizing fails, -2 for an unsupported format.
    int set_npackets(int npackets, unsigned media_block_index);

private:
    int sdp_parse(const char* sdp, unsigned media_block_index);
    int parse_networking();
    void parse_bandwidth();
    int extract_stream_params(uint32_t npackets);
    int extract_2110_2x_params(int i, kv_media_type kind, const char* name, uint32_t npackets);
    int extract_2110_30_params(int i);
    int extract_2110_40_params(int i);
    int extract_2022_6_params(int i);
    bool in_range(int i) const { return i >= 0 && i < m_stream_num; }
    // The video or the ancillary field of stream i by its media kind; `other` for audio and
    // outside the streams.
    template <class R, class F>
    R by_kind(int i, F media_attribute::*video, F media_attribute::*anc, R other) const;

    // Serialises every parse and extraction in the process (the parser's logging switch is
    // process-wide).
    static std::mutex s_mutex;

    sdp_session* m_session = nullptr;
    int m_stream_num = 0;
    const sdp_module* m_module = nullptr;
    std::vector<sdp_media*> m_streams; // media block of each stream
    std::vector<media_attribute> m_attributes;
};

} // namespace kestavox
