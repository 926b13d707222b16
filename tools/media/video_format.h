// Uncompressed video (ST 2110-20, RFC 4175): colour bars moving right to left and slanting
// down the picture, packed in the pixel groups of the SDP's sampling and depth, one sample row
// data header per packet (packets never cross a line, as 2110GPM allows).
#pragma once

#include "tools/media/format.h"

namespace kestavox::media {

class VideoFormat : public Format {
public:
    static std::unique_ptr<VideoFormat> make(const SdpBlock& block, const StreamIdentity& identity,
                                             std::string& error);

    uint32_t build(uint64_t n, uint8_t* out) const override;

    // The active picture of frame k as RFC 4175 packs it, line after line (an interlaced
    // frame's fields interleaved): what a depayloader makes of the frame's packets.
    std::vector<uint8_t> raw_frame(uint64_t k) const;

    uint32_t width() const { return m_width; }
    uint32_t height() const { return m_height; }
    uint32_t line_bytes() const { return m_line_bytes; }
    uint32_t pgroup_bytes() const { return m_pgroup_bytes; }
    uint32_t pgroup_pixels() const { return m_pgroup_pixels; }
    bool interlaced() const { return m_fields == 2; }

private:
    struct Place {
        uint16_t field;     // 0, or 1 for the second field of an interlaced frame
        uint16_t line;      // line within the field
        uint16_t offset_px; // first pixel of the packet in the line
        uint16_t length;    // pixel bytes
        bool marker;        // last packet of the frame or field
    };

    VideoFormat(const SdpBlock& block, const StreamIdentity& identity)
        : Format(Kind::st2110_20, block, identity) {}
    // Pixel bytes of line `frame_line` (0 = top of the picture) of frame k.
    const uint8_t* line_pixels(uint64_t k, uint32_t frame_line) const;
    uint32_t rtp_timestamp(uint64_t k, uint32_t field) const;

    uint32_t m_width = 0;
    uint32_t m_height = 0;
    uint32_t m_fields = 1;
    bool m_segmented = false;
    uint64_t m_rate_num = 0; // exactframerate
    uint64_t m_rate_den = 1;
    uint32_t m_pgroup_bytes = 0;
    uint32_t m_pgroup_pixels = 0;
    uint32_t m_pgroups_per_line = 0;
    uint32_t m_line_bytes = 0;
    std::vector<Place> m_places; // per packet of a frame
    std::vector<uint8_t> m_bars; // the bar line's pixel groups, twice over
};

} // namespace kestavox::media
