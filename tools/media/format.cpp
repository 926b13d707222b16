#include "tools/media/format.h"

#include <algorithm>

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
