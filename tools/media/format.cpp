#include "tools/media/format.h"

#include <algorithm>

#include "tools/conformance/st2110_21_model.h"
#include "tools/media/anc_format.h"
#include "tools/media/audio_format.h"
#include "tools/media/coded_format.h"
#include "tools/media/video_format.h"

namespace kestavox::media {

void write_rtp_header(uint8_t* p, bool marker, int payload_type, uint16_t sequence,
                      uint32_t timestamp, uint32_t ssrc) {
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (payload_type & 0x7f));
    p[2] = static_cast<uint8_t>(sequence >> 8);
    p[3] = static_cast<uint8_t>(sequence);
    p[4] = static_cast<uint8_t>(timestamp >> 24);
    p[5] = static_cast<uint8_t>(timestamp >> 16);
    p[6] = static_cast<uint8_t>(timestamp >> 8);
    p[7] = static_cast<uint8_t>(timestamp);
    p[8] = static_cast<uint8_t>(ssrc >> 24);
    p[9] = static_cast<uint8_t>(ssrc >> 16);
    p[10] = static_cast<uint8_t>(ssrc >> 8);
    p[11] = static_cast<uint8_t>(ssrc);
}

void Format::set_read_offset(const SdpBlock& block, uint32_t height, bool interlaced) {
    m_tro_num = 0;
    m_tro_den = 1;
    // Only a stream that declares an ST 2110-21 sender type promises a read schedule.
    if (!block.has("TP"))
        return;
    // ST 2110-21, SDP parameters: TROFF gives TRO in microseconds; without it TRO is
    // TRO_DEFAULT, the fraction of TFRAME its table gives the raster (from each field's
    // epoch for interlaced video). A raster the table does not hold is read from its epoch.
    uint64_t troff_us = 0;
    if (block.has("TROFF") && parse_u64(block.param("TROFF"), troff_us)) {
        m_tro_num = troff_us * 1000;
        return;
    }
    if (const std::optional<conformance::Rational> tro =
            conformance::tro_default(height, interlaced)) {
        m_tro_num = static_cast<uint64_t>(tro->num) * m_period_num;
        m_tro_den = static_cast<uint64_t>(tro->den) * m_period_den;
    }
}

uint64_t Format::start_time(uint64_t k) const {
    using u128 = unsigned __int128;
    const u128 epoch_num = u128{m_identity.first_frame + k} * m_period_num * m_tro_den;
    return static_cast<uint64_t>((epoch_num + u128{m_tro_num} * m_period_den) /
                                 (u128{m_period_den} * m_tro_den));
}

void Format::set_sizes(std::vector<uint32_t> sizes) {
    m_sizes = std::move(sizes);
    m_max_size = *std::max_element(m_sizes.begin(), m_sizes.end());
    m_min_size = *std::min_element(m_sizes.begin(), m_sizes.end());
}

std::unique_ptr<Format> make_format(const SdpBlock& block, const StreamIdentity& identity,
                                    std::string& error) {
    if (block.media == "audio")
        return AudioFormat::make(block, identity, error);
    if (block.media != "video") {
        error = "unsupported media \"" + block.media + "\"";
        return nullptr;
    }
    if (block.encoding == "raw")
        return VideoFormat::make(block, identity, error);
    if (block.encoding == "smpte291")
        return AncFormat::make(block, identity, error);
    return CodedFormat::make(block, identity, error);
}

} // namespace kestavox::media
