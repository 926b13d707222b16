#include "tools/media/video_format.h"

#include <cstdio>
#include <cstring>

namespace kestavox::media {

namespace {

// Pixel bytes of one packet at most: with the RTP, extended sequence and one row header
// (20 bytes) and the network headers a packet stays within a 1500-byte MTU.
constexpr uint32_t max_pixel_bytes = 1200;
constexpr uint32_t header_bytes = 12 + 2 + 6;
// How far the bars move each frame, and how much each line leans on the one above.
constexpr uint32_t pgroups_per_frame = 4;
constexpr uint32_t lines_per_pgroup = 4;

enum Component { Y, Cb, Cr, R, G, B };

// 75 % colour bars (white, yellow, cyan, green, magenta, red, blue, black), 10-bit narrow range
// BT.709 Y'CbCr, and the same bars as R'G'B' on/off.
constexpr uint16_t bars_ycbcr[8][3] = {{721, 512, 512}, {646, 176, 567}, {525, 625, 176},
                                       {450, 289, 231}, {335, 735, 793}, {260, 399, 848},
                                       {139, 848, 457}, {64, 512, 512}};
constexpr bool bars_rgb[8][3] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0},
                                 {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}};

uint32_t sample(Component c, uint32_t bar, uint32_t depth) {
    uint32_t v10;
    switch (c) {
    case Y:
        v10 = bars_ycbcr[bar][0];
        break;
    case Cb:
        v10 = bars_ycbcr[bar][1];
        break;
    case Cr:
        v10 = bars_ycbcr[bar][2];
        break;
    default:
        v10 = bars_rgb[bar][c - R] ? 767 : 0; // 75 % of full range
        break;
    }
    return depth >= 10 ? v10 << (depth - 10) : v10 >> (10 - depth);
}

std::string rate_text(uint64_t num, uint64_t den) {
    char text[32];
    if (num % den == 0)
        std::snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(num / den));
    else
        std::snprintf(text, sizeof(text), "%.2f", static_cast<double>(num) / den);
    return text;
}

} // namespace

std::unique_ptr<VideoFormat> VideoFormat::make(const SdpBlock& block,
                                               const StreamIdentity& identity, std::string& error) {
    std::unique_ptr<VideoFormat> f(new VideoFormat(block, identity));
    const std::string sampling = block.param("sampling");
    const std::string depth_text = block.param("depth");
    f->m_width =
        static_cast<uint32_t>(std::strtoul(block.param("width", "0").c_str(), nullptr, 10));
    f->m_height =
        static_cast<uint32_t>(std::strtoul(block.param("height", "0").c_str(), nullptr, 10));
    if (!parse_rate(block.param("exactframerate"), f->m_rate_num, f->m_rate_den)) {
        error = "ST 2110-20 needs exactframerate";
        return nullptr;
    }
    const uint32_t depth =
        depth_text == "16f" ? 16
                            : static_cast<uint32_t>(std::strtoul(depth_text.c_str(), nullptr, 10));
    if (depth != 8 && depth != 10 && depth != 12 && depth != 16) {
        error = "unsupported depth \"" + depth_text + "\"";
        return nullptr;
    }
    // The samples of one unit of pixels in pixel-group order (RFC 4175 4.3, ST 2110-20 6.2).
    std::vector<Component> unit;
    uint32_t unit_pixels = 1;
    auto ends_with = [&](const char* tail) {
        return sampling.size() >= std::strlen(tail) &&
               sampling.compare(sampling.size() - std::strlen(tail), std::string::npos, tail) == 0;
    };
    if (ends_with("4:2:2")) {
        unit = {Cb, Y, Cr, Y};
        unit_pixels = 2;
    } else if (ends_with("4:4:4")) {
        unit = {Cb, Y, Cr};
    } else if (sampling == "RGB" || sampling == "XYZ") {
        unit = {R, G, B};
    } else if (sampling == "KEY") {
        unit = {Y};
    } else {
        error = "unsupported sampling \"" + sampling + "\" (4:2:2, 4:4:4, RGB, XYZ, KEY)";
        return nullptr;
    }
    // A pixel group is the fewest units that fill whole bytes.
    uint32_t units = 1;
    while (units * unit.size() * depth % 8 != 0)
        ++units;
    f->m_pgroup_bytes = static_cast<uint32_t>(units * unit.size() * depth / 8);
    f->m_pgroup_pixels = units * unit_pixels;
    f->m_fields = block.has("interlace") ? 2 : 1;
    f->m_segmented = block.has("segmented");
    if (f->m_segmented)
        f->m_fields = 2;
    if (f->m_width == 0 || f->m_height == 0 || f->m_width > 32767 || f->m_height > 32767 ||
        f->m_width % f->m_pgroup_pixels != 0 || f->m_height % f->m_fields != 0) {
        error = "unsupported picture size " + std::to_string(f->m_width) + "x" +
                std::to_string(f->m_height);
        return nullptr;
    }
    f->m_pgroups_per_line = f->m_width / f->m_pgroup_pixels;
    f->m_line_bytes = f->m_pgroups_per_line * f->m_pgroup_bytes;

    // The bar line, pixel group by pixel group, twice so any rotation of it is one copy.
    std::vector<uint8_t> line(f->m_line_bytes, 0);
    uint64_t pos = 0;
    for (uint32_t x = 0; x < f->m_width; x += unit_pixels) {
        const uint32_t bar = x * 8 / f->m_width;
        for (Component c : unit)
            put_bits(line.data(), pos, sample(c, bar, depth), depth);
    }
    f->m_bars = line;
    f->m_bars.insert(f->m_bars.end(), line.begin(), line.end());

    // Packets of a line: as few as fit, with pixel groups shared out evenly so that the last
    // packet of a line is no runt.
    const uint32_t per_packet_max = max_pixel_bytes / f->m_pgroup_bytes;
    const uint32_t packets_per_line = (f->m_pgroups_per_line + per_packet_max - 1) / per_packet_max;
    const uint32_t per_packet = (f->m_pgroups_per_line + packets_per_line - 1) / packets_per_line;
    const uint32_t lines_per_field = f->m_height / f->m_fields;
    std::vector<uint32_t> sizes;
    for (uint32_t field = 0; field < f->m_fields; ++field) {
        for (uint32_t l = 0; l < lines_per_field; ++l) {
            for (uint32_t first = 0; first < f->m_pgroups_per_line; first += per_packet) {
                const uint32_t count = std::min(per_packet, f->m_pgroups_per_line - first);
                Place p{};
                p.field = static_cast<uint16_t>(field);
                p.line = static_cast<uint16_t>(l);
                p.offset_px = static_cast<uint16_t>(first * f->m_pgroup_pixels);
                p.length = static_cast<uint16_t>(count * f->m_pgroup_bytes);
                f->m_places.push_back(p);
                sizes.push_back(header_bytes + p.length);
            }
        }
        // ST 2110-20 6.1.1: the marker ends each field of interlaced (and PsF) video.
        f->m_places.back().marker = true;
    }
    f->set_sizes(std::move(sizes));
    f->m_header_size = header_bytes;
    f->m_extended_sequence = true;
    f->m_period_num = 1'000'000'000ull * f->m_rate_den;
    f->m_period_den = f->m_rate_num;
    // ST 2110-21's table of TRO_DEFAULT holds no PsF raster: such a stream is read from its
    // epoch unless its SDP gives TROFF.
    f->set_read_offset(block, f->m_segmented ? 0 : f->m_height, f->m_fields == 2);
    f->m_library_ppf = f->packets_per_frame();
    const char* scan = f->m_segmented ? "psf" : f->m_fields == 2 ? "i" : "p";
    // Interlaced formats are named by their field rate (1080i59.94 sends 29.97 frames/s).
    const uint64_t name_num =
        f->m_fields == 2 && !f->m_segmented ? 2 * f->m_rate_num : f->m_rate_num;
    f->m_name = "ST 2110-20 " + std::to_string(f->m_width) + "x" + std::to_string(f->m_height) +
                scan + rate_text(name_num, f->m_rate_den) + " " + sampling + " " + depth_text +
                " bit";
    return f;
}

const uint8_t* VideoFormat::line_pixels(uint64_t k, uint32_t frame_line) const {
    const uint64_t shift =
        (k * pgroups_per_frame + frame_line / lines_per_pgroup) % m_pgroups_per_line;
    return m_bars.data() + shift * m_pgroup_bytes;
}

uint32_t VideoFormat::rtp_timestamp(uint64_t k, uint32_t field) const {
    // ST 2110-10 / ST 2110-20 7.3: the media clock at the frame's (field's) sampling instant,
    // counted from the epoch; PsF segments share their frame's instant.
    const uint64_t frame = m_identity.first_frame + k;
    if (m_fields == 2 && !m_segmented)
        return static_cast<uint32_t>(
            mul_div(2 * frame + field, uint64_t{m_clock_rate} * m_rate_den, 2 * m_rate_num));
    return static_cast<uint32_t>(mul_div(frame, uint64_t{m_clock_rate} * m_rate_den, m_rate_num));
}

uint32_t VideoFormat::build(uint64_t n, uint8_t* out) const {
    const uint64_t k = n / m_places.size();
    const Place& p = m_places[n % m_places.size()];
    const uint32_t seq = sequence_of(n);
    write_rtp_header(out, p.marker, m_payload_type, static_cast<uint16_t>(seq),
                     rtp_timestamp(k, p.field), m_identity.ssrc);
    out[12] = static_cast<uint8_t>(seq >> 24);
    out[13] = static_cast<uint8_t>(seq >> 16);
    // Sample row data header (RFC 4175 4.3): length, F + line number, C + offset.
    out[14] = static_cast<uint8_t>(p.length >> 8);
    out[15] = static_cast<uint8_t>(p.length);
    out[16] = static_cast<uint8_t>(p.field << 7 | p.line >> 8);
    out[17] = static_cast<uint8_t>(p.line);
    out[18] = static_cast<uint8_t>(p.offset_px >> 8);
    out[19] = static_cast<uint8_t>(p.offset_px);
    const uint32_t frame_line = m_fields == 2 ? 2u * p.line + p.field : p.line;
    std::memcpy(out + header_bytes,
                line_pixels(k, frame_line) + p.offset_px / m_pgroup_pixels * m_pgroup_bytes,
                p.length);
    return header_bytes + p.length;
}

std::vector<uint8_t> VideoFormat::raw_frame(uint64_t k) const {
    std::vector<uint8_t> frame(size_t{m_line_bytes} * m_height);
    for (uint32_t l = 0; l < m_height; ++l)
        std::memcpy(frame.data() + size_t{l} * m_line_bytes, line_pixels(k, l), m_line_bytes);
    return frame;
}

} // namespace kestavox::media
